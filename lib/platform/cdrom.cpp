// The stand-in for the CD-ROM extension driver: discs from ISO images and
// from CUE sheets with their track files, the drive check, the IOCTL input
// request for disk and track information, and the absolute read.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/bytes.h"
#include "platform/host.h"

using namespace host;

namespace {

constexpr uint32_t block_bytes = 2048;
constexpr uint32_t raw_bytes = 2352;
// CD-ROM XA: the subheader's submode byte, and its Form 2 bit.
constexpr int xa_submode = 2;
constexpr uint8_t xa_form2 = 0x20;
// Lead-out (6750), lead-in (4500) and pre-gap (150) between two sessions.
constexpr uint32_t session_gap = 11400;

// Status word of a device driver request.
constexpr uint16_t status_error = 0x8000;
constexpr uint16_t status_done = 0x0100;
// Error codes of the DOS device driver interface.
constexpr uint16_t error_unknown_unit = 0x01;
constexpr uint16_t error_unknown_command = 0x03;
constexpr uint16_t error_bad_length = 0x05;
constexpr uint16_t error_sector_not_found = 0x08;
constexpr uint16_t error_general = 0x0C;

// Gives 0 when the size cannot be found. A plain image then becomes a track without sectors, and a
// CUE track is refused as lying beyond the end of its file. Block devices need the ioctl because
// fstat reports no useful size for them.
uint64_t host_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return uint64_t(st.st_size);
}

int open_image(const std::string& setting, const std::string& path) {
    int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) refuse_unopened(setting, path);
    return fd;
}

CdTrack single_data_track(uint64_t bytes) {
    CdTrack t;
    t.number = 1;
    t.start = 0;
    // A partial block at the end is dropped: 5000 bytes give an end of 2. The cap keeps a huge
    // image within 32-bit sector numbers.
    t.end = uint32_t(std::min<uint64_t>(bytes / block_bytes, 0xFFFFFFFFu - session_gap));
    t.file = 0;
    return t;
}

// ---------------------------------------------------------------------------
// CUE sheets

struct CueTrack {
    uint8_t number = 0;
    bool audio = false;
    uint32_t sector_bytes = block_bytes;
    uint32_t data_offset = 0;
    int subheader = -1;
    // Position in CueSheet::files, and equally in CdDisc::fds, since lay_out_cue opens the files
    // in that order.
    int file = 0;
    int64_t index0 = -1, index1 = -1;  // frames from the start of the track file
    uint32_t pregap = 0, postgap = 0;
    bool new_session = false;
    int line = 0;
};

// What a FILE holds: sectors as they are (BINARY, MOTOROLA), a WAVE file's
// samples behind its header, or compressed audio (MP3, OGG, FLAC) and AIFF,
// whose length in sectors is not known without decoding it.
enum class CueFileKind { binary, wave, compressed };

struct CueFile {
    std::string name;  // as the sheet gives it, for messages
    std::string path;  // the path as written, beside the sheet
    std::string type;  // the sheet's word for it
    CueFileKind kind = CueFileKind::binary;
    int line = 0;
};

struct CueSheet {
    std::string path, setting;
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
};

[[noreturn]] void cue_error(const CueSheet& s, int line, const std::string& what) {
    std::string where = s.setting + ": '" + s.path + "'";
    if (line > 0) where += " line " + std::to_string(line);
    refuse(where + ": " + what);
}

std::vector<std::string> cue_tokens(const CueSheet& s, int line, const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
            continue;
        }
        std::string tok;
        if (text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos) cue_error(s, line, "unclosed quote");
            tok = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') tok += text[i++];
        }
        out.push_back(tok);
    }
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char above 127 may have; hence the
    // cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool small_number(const std::string& s, unsigned max, unsigned& out) {
    // With three digits at most, v stays at or below 999 and cannot overflow. Leading zeros are
    // accepted, and out is left untouched on failure.
    if (s.empty() || s.size() > 3) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// mm:ss:ff in frames (75 a second).
int64_t cue_msf(const CueSheet& s, int line, const std::string& t) {
    unsigned m, sec, f;
    // Without a first colon, a is npos and the second search starts there and fails too. Both are
    // tested before any substr uses them.
    size_t a = t.find(':'), b = t.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || !small_number(t.substr(0, a), 999, m) ||
        !small_number(t.substr(a + 1, b - a - 1), 59, sec) || !small_number(t.substr(b + 1), 74, f))
        cue_error(s, line, "bad time '" + t + "' (expected mm:ss:ff)");
    // A minute has 60 * 75 = 4500 frames: 02:30:10 gives 9000 + 2250 + 10 = 11260. The largest
    // accepted time, 999:59:74, is 4499999, so it also fits the 32-bit gap fields.
    return int64_t(m) * 4500 + sec * 75 + f;
}

// The text of a sheet. It is opened as the images are: a FIFO in its place
// is refused instead of waiting for a writer.
std::string read_sheet(const std::string& setting, const std::string& path) {
    int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) refuse_unopened(setting, path);
    std::string sheet;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            refuse(setting + ": cannot read sheet '" + path + "': " + std::strerror(errno));
        }
        if (got == 0) break;
        sheet.append(chunk, size_t(got));
    }
    ::close(fd);
    return sheet;
}

CueSheet read_cue(const std::string& setting, const std::string& path) {
    CueSheet s;
    s.path = path;
    s.setting = setting;
    std::istringstream in(read_sheet(setting, path));
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    std::string text;
    int line = 0;
    unsigned session = 0;
    bool pending_session = false;
    while (std::getline(in, text)) {
        ++line;
        if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = text.substr(3);
        std::vector<std::string> tok = cue_tokens(s, line, text);
        if (tok.empty()) continue;
        std::string cmd = upper(tok[0]);
        CueTrack* cur = s.tracks.empty() ? nullptr : &s.tracks.back();
        if (cmd == "REM") {
            if (tok.size() >= 3 && upper(tok[1]) == "SESSION") {
                unsigned n;
                if (!small_number(tok[2], 99, n) || n == 0) cue_error(s, line, "bad session number '" + tok[2] + "'");
                if (session != 0 && n < session) cue_error(s, line, "sessions out of order");
                // A session mark before the first track opens the first session.
                if (n != session && !s.tracks.empty()) pending_session = true;
                session = n;
            }
        } else if (cmd == "FILE") {
            if (tok.size() != 3) cue_error(s, line, "expected FILE \"name\" BINARY");
            CueFile file;
            file.type = upper(tok[2]);
            file.line = line;
            if (file.type == "BINARY" || file.type == "MOTOROLA")
                file.kind = CueFileKind::binary;
            else if (file.type == "WAVE")
                file.kind = CueFileKind::wave;
            else if (file.type == "MP3" || file.type == "OGG" || file.type == "FLAC" || file.type == "AIFF")
                file.kind = CueFileKind::compressed;
            else
                cue_error(s, line,
                          "file type " + tok[2] + " not supported (BINARY, MOTOROLA, WAVE, MP3, OGG, FLAC, AIFF)");
            if (!s.files.empty() && (s.tracks.empty() || s.tracks.back().file != int(s.files.size()) - 1))
                cue_error(s, line, "FILE without a track");
            std::string name = tok[1];
            if (name.empty()) cue_error(s, line, "empty file name");
            file.name = name;
            file.path = name[0] == '/' ? name : dir + "/" + name;
            s.files.push_back(file);
        } else if (cmd == "TRACK") {
            if (s.files.empty()) cue_error(s, line, "TRACK before any FILE");
            if (cur && cur->index1 < 0) cue_error(s, cur->line, "track without INDEX 01");
            unsigned n;
            if (tok.size() != 3 || !small_number(tok[1], 99, n) || n == 0) cue_error(s, line, "expected TRACK nn MODE");
            if (cur && n != unsigned(cur->number) + 1) cue_error(s, line, "track numbers must ascend by one");
            CueTrack t;
            t.number = uint8_t(n);
            t.line = line;
            t.file = int(s.files.size()) - 1;
            std::string mode = upper(tok[2]);
            if (mode == "MODE1/2048") {
            } else if (mode == "MODE1/2352") {
                t.sector_bytes = raw_bytes;
                t.data_offset = 16;
            } else if (mode == "MODE2/2352") {
                // Sync (12), header (4), subheader (8), then the user data.
                t.sector_bytes = raw_bytes;
                t.subheader = 16;
                t.data_offset = 24;
            } else if (mode == "MODE2/2336") {
                // Subheader (8), then the user data.
                t.sector_bytes = 2336;
                t.subheader = 0;
                t.data_offset = 8;
            } else if (mode == "AUDIO") {
                t.audio = true;
                t.sector_bytes = raw_bytes;
            } else {
                cue_error(
                    s, line,
                    "track mode " + tok[2] + " not supported (MODE1/2048, MODE1/2352, MODE2/2352, MODE2/2336, AUDIO)");
            }
            if (!t.audio && s.files.back().kind != CueFileKind::binary)
                cue_error(s, line, "data track in a " + s.files.back().type + " file");
            t.new_session = pending_session;
            pending_session = false;
            s.tracks.push_back(t);
        } else if (cmd == "INDEX") {
            unsigned n;
            if (!cur || tok.size() != 3 || !small_number(tok[1], 99, n))
                cue_error(s, line, "expected INDEX nn mm:ss:ff inside a track");
            int64_t at = cue_msf(s, line, tok[2]);
            if (cur->file != int(s.files.size()) - 1) cue_error(s, line, "INDEX of a track after a new FILE");
            if (n == 0) {
                if (cur->index1 >= 0) cue_error(s, line, "INDEX 00 after INDEX 01");
                cur->index0 = at;
            } else if (n == 1) {
                if (cur->index1 >= 0) cue_error(s, line, "second INDEX 01");
                if (cur->index0 >= 0 && at < cur->index0) cue_error(s, line, "INDEX 01 before INDEX 00");
                cur->index1 = at;
            } else if (cur->index1 < 0 || at < cur->index1) {
                cue_error(s, line, "INDEX before INDEX 01");
            }
        } else if (cmd == "PREGAP" || cmd == "POSTGAP") {
            if (!cur || tok.size() != 2) cue_error(s, line, "expected " + cmd + " mm:ss:ff inside a track");
            uint32_t gap = uint32_t(cue_msf(s, line, tok[1]));
            if (cmd == "PREGAP") {
                if (cur->index0 >= 0 || cur->index1 >= 0) cue_error(s, line, "PREGAP after INDEX");
                cur->pregap = gap;
            } else {
                cur->postgap = gap;
            }
        } else if (cmd == "CATALOG" || cmd == "CDTEXTFILE" || cmd == "FLAGS" || cmd == "ISRC" || cmd == "PERFORMER" ||
                   cmd == "SONGWRITER" || cmd == "TITLE") {
            // Disc and track texts: nothing the driver reports.
        } else {
            cue_error(s, line, "unknown command '" + tok[0] + "'");
        }
    }
    if (s.tracks.empty()) cue_error(s, 0, "no TRACK");
    if (s.tracks.back().index1 < 0) cue_error(s, s.tracks.back().line, "track without INDEX 01");
    if (s.tracks.back().file != int(s.files.size()) - 1) cue_error(s, 0, "FILE without a track");
    return s;
}

// The path of a track file. Sheets made on DOS and Windows name their files
// in any case: when the very name is missing, the one file of the sheet's
// directory whose name differs from it only in case is taken.
std::string find_track_file(const CueSheet& s, const CueFile& f) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) == 0 || errno != ENOENT) return f.path;
    size_t slash = f.path.rfind('/');
    std::string dir = f.path.substr(0, slash), base = f.path.substr(slash + 1);
    std::vector<std::string> alike;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (::strcasecmp(e->d_name, base.c_str()) == 0) alike.push_back(e->d_name);
        ::closedir(d);
    }
    if (alike.empty()) cue_error(s, f.line, "track file '" + f.name + "' not found");
    if (alike.size() > 1)
        cue_error(s, f.line,
                  "track file '" + f.name + "' not found, and " + std::to_string(alike.size()) +
                      " files differ from its name only in case");
    return dir + "/" + alike[0];
}

// Where a WAVE file's samples lie: behind the RIFF header, in its data
// chunk; its length bounded by the file's.
void wave_samples(const CueSheet& s, const CueFile& f, int fd, uint64_t& start, uint64_t& bytes) {
    const uint64_t size = host_size(fd);
    uint8_t head[12];
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        cue_error(s, f.line, "'" + f.name + "' is no WAVE file");
    uint64_t at = 12;
    while (at + 8 <= size) {
        uint8_t chunk[8];
        if (::pread(fd, chunk, sizeof chunk, off_t(at)) != ssize_t(sizeof chunk)) break;
        const uint64_t length = load_le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            start = at + 8;
            bytes = std::min<uint64_t>(length, size - start);
            return;
        }
        at += 8 + length + (length & 1);
    }
    cue_error(s, f.line, "'" + f.name + "' has no data chunk");
}

// Tells on standard error that tracks were left out; the rest of the disc
// is served. A data track among them (the data session of a CD-Extra disc
// behind its audio) is named with why nothing placed it.
void note_left_out(const CueSheet& s, size_t first, const CueFile& f, const std::string& data_reason) {
    const CueTrack& t = s.tracks[first];
    const uint8_t last_number = s.tracks.back().number;
    std::string tracks = "track " + std::to_string(t.number);
    if (last_number > t.number) tracks = "tracks " + std::to_string(t.number) + " to " + std::to_string(last_number);
    con_flush();
    std::fprintf(stderr,
                 "%s: %s: '%s' line %d: %s left out: the length of '%s' (%s) is not known without decoding it\n",
                 program_invocation_short_name, s.setting.c_str(), s.path.c_str(), t.line, tracks.c_str(),
                 f.name.c_str(), f.type.c_str());
    for (size_t k = first + 1; k < s.tracks.size(); ++k)
        if (!s.tracks[k].audio)
            std::fprintf(stderr, "%s: %s: '%s' line %d: data track %u cannot be read: %s\n",
                         program_invocation_short_name, s.setting.c_str(), s.path.c_str(), s.tracks[k].line,
                         unsigned(s.tracks[k].number), data_reason.c_str());
    std::fflush(stderr);
}

unsigned from_bcd(uint8_t v, bool& ok) {
    if ((v >> 4) > 9 || (v & 15) > 9) ok = false;
    return unsigned(v >> 4) * 10 + (v & 15);
}

// The address that the header of a raw data sector gives: minute, second
// and frame in BCD, counted with the 150 frames of pre-gap before sector 0.
// False when the bytes at `at` hold no sync pattern, no valid address or
// another mode than the track's.
bool raw_sector_address(int fd, uint64_t at, uint8_t mode, uint32_t& address) {
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint8_t head[16];
    if (::pread(fd, head, sizeof head, off_t(at)) != ssize_t(sizeof head)) return false;
    if (std::memcmp(head, sync, sizeof sync) != 0 || head[15] != mode) return false;
    bool ok = true;
    const unsigned minute = from_bcd(head[12], ok), second = from_bcd(head[13], ok), frame = from_bcd(head[14], ok);
    if (!ok || second > 59 || frame > 74) return false;
    const uint32_t frames = (minute * 60 + second) * 75 + frame;
    if (frames < 150) return false;
    address = frames - 150;
    return true;
}

// Where the first track of a track file lies on the disc, from the headers
// of its raw sectors (a data track that follows audio of unknown length:
// the data session of a CD-Extra disc keeps the addresses it was written
// at). Its INDEX 01 sector and the one 16 behind it (the first volume
// descriptor, when the file holds it) must agree. An empty reason is a
// placed track.
std::string place_by_headers(const CueSheet& s, const CdDisc& disc, size_t k, uint32_t& address) {
    const CueTrack& n = s.tracks[k];
    if (n.audio) return "audio track " + std::to_string(n.number) + " before it has no address to place it by";
    if (n.sector_bytes != raw_bytes)
        return "its sectors (" + std::to_string(n.sector_bytes) + " bytes) carry no address";
    const uint8_t mode = n.subheader >= 0 ? 2 : 1;
    const int fd = disc.fds[size_t(n.file)];
    const uint64_t at = uint64_t(n.index1) * raw_bytes;
    if (!raw_sector_address(fd, at, mode, address)) return "its first sector's header gives no address";
    uint32_t later = 0;
    const uint64_t descriptor_at = at + 16 * uint64_t(raw_bytes);
    if (host_size(fd) >= descriptor_at + raw_bytes &&
        (!raw_sector_address(fd, descriptor_at, mode, later) || later != address + 16))
        return "the addresses in its sector headers do not agree";
    return "";
}

// Lays the tracks of a sheet out on the disc. A sector's number is its
// position in the track files (recorded sectors only, file after file) plus
// the gaps before it: PREGAP/POSTGAP and 11400 sectors per new session.
// The last track of a compressed audio file has no length anyone knows
// without decoding: where the raw data track behind it gives its own
// address in its sector headers (the data session of a CD-Extra disc), the
// audio ends where the gaps before that track begin; else it and the
// tracks behind it are left out.
void lay_out_cue(const CueSheet& s, CdDisc& disc) {
    for (const CueFile& f : s.files) disc.fds.push_back(open_image(s.setting, find_track_file(s, f)));
    uint64_t file_base = 0;  // position of the current file's first sector
    uint64_t shift = 0;      // gap sectors so far
    uint64_t lead_out = 0;
    size_t i = 0;
    for (size_t f = 0; f < s.files.size(); ++f) {
        const CueFile& file = s.files[f];
        uint64_t data_start = 0, bytes = 0;
        if (file.kind == CueFileKind::binary) bytes = host_size(disc.fds[f]);
        if (file.kind == CueFileKind::wave) wave_samples(s, file, disc.fds[f], data_start, bytes);
        size_t first = i;
        while (i < s.tracks.size() && s.tracks[i].file == int(f)) ++i;
        uint64_t byte_at = 0;    // file offset of the previous track's first frame
        int64_t prev_frame = 0;  // first frame of the previous track
        uint64_t frames_in_file = 0;
        for (size_t k = first; k < i; ++k) {
            const CueTrack& t = s.tracks[k];
            int64_t first_frame = t.index0 >= 0 ? t.index0 : t.index1;
            if (k == first) {
                byte_at = data_start + uint64_t(first_frame) * t.sector_bytes;
            } else {
                const CueTrack& p = s.tracks[k - 1];
                if (first_frame <= p.index1)
                    cue_error(s, t.line, "track starts before the previous track has a sector");
                byte_at += uint64_t(first_frame - prev_frame) * p.sector_bytes;
            }
            prev_frame = first_frame;
            if (t.new_session) shift += session_gap;
            shift += t.pregap;
            // End: the next track's first frame in the same file, else the file's end.
            int64_t end_frame;
            if (k + 1 < i) {
                const CueTrack& n = s.tracks[k + 1];
                end_frame = n.index0 >= 0 ? n.index0 : n.index1;
            } else if (file.kind == CueFileKind::compressed) {
                // The last track of compressed audio: its length is known
                // only where the track file behind it tells where it lies.
                std::string reason = "nothing behind it tells where it lies";
                end_frame = -1;
                uint32_t address = 0;
                if (k + 1 < s.tracks.size()) reason = place_by_headers(s, disc, k + 1, address);
                if (reason.empty()) {
                    const CueTrack& n = s.tracks[k + 1];
                    const int64_t before =
                        int64_t(file_base + shift + t.postgap + (n.new_session ? session_gap : 0) + n.pregap) +
                        n.index1;
                    end_frame = int64_t(address) - before;
                    if (end_frame <= t.index1) {
                        reason = "its sector headers place it before the end of track " + std::to_string(t.number);
                        end_frame = -1;
                    }
                }
                if (end_frame < 0) {
                    note_left_out(s, k, file, reason);
                    if (disc.tracks.empty()) cue_error(s, t.line, "no track of a known length");
                    disc.lead_out = uint32_t(lead_out);
                    return;
                }
                frames_in_file = uint64_t(end_frame);
            } else {
                uint64_t index1_byte = byte_at - data_start + uint64_t(t.index1 - first_frame) * t.sector_bytes;
                if (bytes <= index1_byte || (file.kind != CueFileKind::wave && bytes - index1_byte < t.sector_bytes))
                    cue_error(s, t.line,
                              "track " + std::to_string(t.number) + " lies beyond the end of '" + file.name + "'");
                // A WAVE file's last sector may be short: it still counts.
                const uint64_t left = bytes - index1_byte;
                const uint64_t sectors = file.kind == CueFileKind::wave ? (left + t.sector_bytes - 1) / t.sector_bytes
                                                                        : left / t.sector_bytes;
                end_frame = t.index1 + int64_t(sectors);
                frames_in_file = uint64_t(end_frame);
            }
            if (end_frame <= t.index1) cue_error(s, t.line, "track " + std::to_string(t.number) + " has no sectors");
            uint64_t start = file_base + uint64_t(t.index1) + shift;
            uint64_t end = file_base + uint64_t(end_frame) + shift;
            if (end > 0xFFFFFFFFull - session_gap) cue_error(s, t.line, "disc too large");
            CdTrack ct;
            ct.number = t.number;
            ct.audio = t.audio;
            ct.start = uint32_t(start);
            ct.end = uint32_t(end);
            ct.file = int(f);
            ct.byte_base = byte_at + uint64_t(t.index1 - first_frame) * t.sector_bytes;
            ct.sector_bytes = t.sector_bytes;
            ct.data_offset = t.data_offset;
            ct.subheader = t.subheader;
            disc.tracks.push_back(ct);
            shift += t.postgap;
            lead_out = end + t.postgap;
        }
        file_base += frames_in_file;
    }
    disc.lead_out = uint32_t(lead_out);
}

bool ends_with(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return path.size() >= n && upper(path.substr(path.size() - n)) == suffix;
}

// ---------------------------------------------------------------------------
// CloneCD sheets (.ccd) with their image (.img, raw 2352-byte sectors; the
// subchannel file .sub is not needed)

struct CcdEntry {
    int line = 0;
    long session = -1, point = -1, control = -1, plba = -1;
    long pmin = -1, psec = -1, pframe = -1;
};

// A number of the sheet: decimal, or hexadecimal with 0x; -1 when it is none.
long ccd_number(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    t = t.substr(i);
    bool negative = !t.empty() && t[0] == '-';
    if (negative) t = t.substr(1);
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t = t.substr(2);
    }
    if (t.empty() || t.size() > 9) return -1;
    long v = 0;
    for (char c : t) {
        int d = std::isdigit(static_cast<unsigned char>(c))                  ? c - '0'
                : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) ? std::toupper(c) - 'A' + 10
                                                                             : -1;
        if (d < 0) return -1;
        v = v * base + d;
    }
    // A negative address (the lead-in's -150) is of no track.
    return negative ? -2 : v;
}

void lay_out_ccd(const std::string& setting, const std::string& path, CdDisc& disc) {
    CueSheet s;  // for the messages and the image's name
    s.path = path;
    s.setting = setting;
    const std::string sheet = read_sheet(setting, path);

    std::vector<CcdEntry> entries;
    std::map<long, long> modes;  // [TRACK n] MODE
    std::istringstream in(sheet);
    std::string text, section;
    int line = 0;
    bool clone_cd = false;
    while (std::getline(in, text)) {
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        if (text[0] == '[') {
            size_t close = text.find(']');
            if (close == std::string::npos) cue_error(s, line, "unclosed section name");
            section = upper(text.substr(1, close - 1));
            if (section == "CLONECD") clone_cd = true;
            if (section.rfind("ENTRY ", 0) == 0) {
                entries.push_back(CcdEntry());
                entries.back().line = line;
            }
            continue;
        }
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = upper(text.substr(0, eq));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        long value = ccd_number(text.substr(eq + 1));
        if (section.rfind("ENTRY ", 0) == 0) {
            CcdEntry& e = entries.back();
            long* field = key == "SESSION"   ? &e.session
                          : key == "POINT"   ? &e.point
                          : key == "CONTROL" ? &e.control
                          : key == "PLBA"    ? &e.plba
                          : key == "PMIN"    ? &e.pmin
                          : key == "PSEC"    ? &e.psec
                          : key == "PFRAME"  ? &e.pframe
                                             : nullptr;
            if (field) {
                if (value == -1) cue_error(s, line, "bad number '" + text.substr(eq + 1) + "'");
                *field = value;
            }
        } else if (section.rfind("TRACK ", 0) == 0 && key == "MODE") {
            long n = ccd_number(section.substr(6));
            if (n < 1 || n > 99 || value < 0 || value > 2) cue_error(s, line, "bad track mode '" + text + "'");
            modes[n] = value;
        }
    }
    if (!clone_cd) cue_error(s, 0, "no [CloneCD] section");

    // Tracks (points 1 to 99) and the lead-out of each session (point 0xA2).
    struct Point {
        long session, start;
        bool data;
        int line;
    };
    std::map<long, Point> tracks;
    std::map<long, long> lead_outs;
    for (const CcdEntry& e : entries) {
        if (e.point < 0 || e.session < 1 || e.session > 99) cue_error(s, e.line, "entry without Session and Point");
        long lba = e.plba;
        if (e.pmin >= 0 && e.psec >= 0 && e.pframe >= 0 && lba == -1)
            lba = (e.pmin * 60 + e.psec) * 75 + e.pframe - 150;
        if (e.point >= 1 && e.point <= 99) {
            if (lba < 0 || lba > long(0xFFFFFFFFu - session_gap)) cue_error(s, e.line, "impossible track address");
            if (tracks.count(e.point)) cue_error(s, e.line, "track " + std::to_string(e.point) + " twice");
            tracks[e.point] = Point{e.session, lba, e.control >= 0 && (e.control & 0x04) != 0, e.line};
        } else if (e.point == 0xA2) {
            if (lba < 0 || lba > long(0xFFFFFFFFu - session_gap)) cue_error(s, e.line, "impossible lead-out address");
            lead_outs[e.session] = lba;
        }
    }
    if (tracks.empty()) cue_error(s, 0, "no track");

    // The image: beside the sheet, named like it.
    CueFile image;
    image.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    image.name = image.name.substr(0, image.name.size() - 4) + ".img";
    image.path = path.substr(0, path.size() - 4) + ".img";
    if (image.path.find('/') == std::string::npos) image.path = "./" + image.path;
    disc.fds.push_back(open_image(setting, find_track_file(s, image)));
    const uint64_t img_sectors = host_size(disc.fds[0]) / raw_bytes;

    // The image holds the recorded sectors: from 0 on, or (as the sessions
    // are recorded) without the gaps between sessions.
    long last_lead_out = 0;
    for (auto& [session, lba] : lead_outs) last_lead_out = std::max(last_lead_out, lba);
    const bool with_gaps = img_sectors >= uint64_t(last_lead_out);
    long gaps = 0, previous_lead_out = -1, previous_session = 0, expected = tracks.begin()->first;
    for (auto it = tracks.begin(); it != tracks.end(); ++it) {
        const long number = it->first;
        const Point& p = it->second;
        if (number != expected++) cue_error(s, p.line, "track numbers must ascend by one");
        if (p.session < previous_session) cue_error(s, p.line, "sessions out of order");
        if (!lead_outs.count(p.session))
            cue_error(s, p.line, "session " + std::to_string(p.session) + " has no lead-out");
        if (p.session != previous_session) {
            if (previous_lead_out >= 0) {
                if (p.start < previous_lead_out) cue_error(s, p.line, "session starts before the previous one ends");
                gaps += p.start - previous_lead_out;
            }
            previous_session = p.session;
            previous_lead_out = lead_outs[p.session];
        }
        auto next = std::next(it);
        long end =
            next != tracks.end() && next->second.session == p.session ? next->second.start : lead_outs[p.session];
        if (end <= p.start) cue_error(s, p.line, "track " + std::to_string(number) + " has no sectors");
        long mode = modes.count(number) ? modes[number] : (p.data ? 1 : 0);
        if ((mode != 0) != p.data)
            cue_error(s, p.line, "track " + std::to_string(number) + ": mode and control disagree");
        const uint64_t position = uint64_t(with_gaps ? p.start : p.start - gaps);
        CdTrack t;
        t.number = uint8_t(number);
        t.audio = mode == 0;
        t.start = uint32_t(p.start);
        t.end = uint32_t(end);
        t.file = 0;
        t.byte_base = position * raw_bytes;
        t.sector_bytes = raw_bytes;
        t.data_offset = mode == 2 ? 24 : 16;
        t.subheader = mode == 2 ? 16 : -1;
        if (!t.audio && position + uint64_t(end - p.start) > img_sectors)
            cue_error(s, p.line, "track " + std::to_string(number) + " lies beyond the end of '" + image.name + "'");
        disc.tracks.push_back(t);
    }
    disc.lead_out = uint32_t(last_lead_out);
}

// The image vector belongs to whoever mapped it and its size may change. The single track is
// therefore rebuilt from the current size each time cd_drive is called; discs from files are left
// alone.
void refresh_memory_disc(CdDisc& disc) {
    if (!disc.memory) return;
    disc.tracks.assign(1, single_data_track(disc.memory->size()));
    disc.lead_out = disc.tracks[0].end;
}

// Null for a drive number out of range or a drive that is no CD-ROM. Requests and reads go through
// here so that they see the current size of a memory image.
HostDrive* cd_drive(unsigned drive0) {
    if (drive0 >= 26 || drives[drive0].kind != DriveKind::cdrom) return nullptr;
    refresh_memory_disc(drives[drive0].disc);
    return &drives[drive0];
}

void put_msf(uint8_t* p, uint32_t sector) {
    // Red Book address: frame, second, minute, unused; 150 frames of
    // pre-gap lie before sector 0.
    uint64_t frames = uint64_t(sector) + 150;
    // The minute has one byte, so larger values stay at 255 instead of wrapping.
    uint64_t minute = frames / 4500;
    // Sector 11260 is frame 11410 and is stored as 10, 32, 2: frame, second, minute.
    p[0] = uint8_t(frames % 75);
    p[1] = uint8_t(frames / 75 % 60);
    p[2] = uint8_t(minute > 255 ? 255 : minute);
    p[3] = 0;
}

// Transfer addresses: the request's 32-bit field holds a handle into this
// ring; a request lives only for the call that sends it.
constexpr unsigned transfer_slots = 256;
void* transfer_pointer[transfer_slots];
// Full handle last stored in each slot. Handles 1 and 257 share slot 1, and comparing the whole
// value tells a replaced handle from the current one.
uint32_t transfer_handle[transfer_slots];
uint32_t transfer_counter = 0;

bool read_track_sectors(const CdDisc& disc, const CdTrack& t, uint32_t sector, uint32_t n, uint8_t* out) {
    uint64_t at = t.byte_base + uint64_t(sector - t.start) * t.sector_bytes;
    auto read_at = [&](uint64_t pos, uint8_t* p, uint64_t len) {
        if (disc.memory) {
            if (pos > disc.memory->size() || len > disc.memory->size() - pos) return false;
            std::memcpy(p, disc.memory->data() + pos, len);
            return true;
        }
        int fd = disc.fds[size_t(t.file)];
        while (len > 0) {
            ssize_t got = ::pread(fd, p, len, off_t(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            pos += uint64_t(got);
            len -= uint64_t(got);
        }
        return true;
    };
    if (t.sector_bytes == block_bytes) return read_at(at, out, uint64_t(n) * block_bytes);
    // Raw sectors: the 2048 user bytes sit behind sync and header (and the
    // subheader of an XA sector). An XA Form 2 sector holds no block of the
    // file system: a read that meets one fails as on a damaged sector.
    const uint32_t stored = t.sector_bytes;
    uint8_t raw[32 * raw_bytes];
    while (n > 0) {
        uint32_t k = n < 32 ? n : 32;
        if (!read_at(at, raw, uint64_t(k) * stored)) return false;
        for (uint32_t j = 0; j < k; ++j) {
            const uint8_t* sector = raw + size_t(j) * stored;
            if (t.subheader >= 0 && (sector[t.subheader + xa_submode] & xa_form2)) return false;
            std::memcpy(out + size_t(j) * block_bytes, sector + t.data_offset, block_bytes);
        }
        out += size_t(k) * block_bytes;
        at += uint64_t(k) * stored;
        n -= k;
    }
    return true;
}

}  // namespace

void host::open_cdrom(HostDrive& d, char letter) {
    std::string setting = std::string("WENDEL_CDROM_") + letter;
    if (ends_with(d.path, ".CUE")) {
        CueSheet s = read_cue(setting, d.path);
        lay_out_cue(s, d.disc);
        return;
    }
    if (ends_with(d.path, ".CCD")) {
        lay_out_ccd(setting, d.path, d.disc);
        return;
    }
    int fd = open_image(setting, d.path);
    d.disc.fds.push_back(fd);
    d.disc.tracks.push_back(single_data_track(host_size(fd)));
    d.disc.lead_out = d.disc.tracks[0].end;
}

void host::close_cdrom(HostDrive& d) {
    for (int fd : d.disc.fds) ::close(fd);
    // Resetting the disc forgets the closed descriptors, so a second call closes nothing twice. A
    // memory image is only let go, not freed.
    d.disc = CdDisc();
}

// bx tells whether there is any CD-ROM drive at all, ax whether drive cx (0 for A) is one.
void mscdex_drive_check(uint16_t cx, uint16_t& bx, uint16_t& ax) {
    bool installed = false;
    for (const HostDrive& d : drives) installed = installed || d.kind == DriveKind::cdrom;
    bx = installed ? 0xADAD : 0;
    ax = installed && cx < 26 && drives[cx].kind == DriveKind::cdrom ? 1 : 0;
}

void mscdex_set_transfer(uint8_t* request, void* control_block) {
    uint32_t handle = 0;
    if (control_block) {
        do handle = ++transfer_counter;
        while (handle == 0);
        transfer_pointer[handle % transfer_slots] = control_block;
        transfer_handle[handle % transfer_slots] = handle;
    }
    store_le32(request + 14, handle);
}

void* mscdex_get_transfer(const uint8_t* request) {
    uint32_t handle = load_le32(request + 14);
    if (handle == 0 || transfer_handle[handle % transfer_slots] != handle) return nullptr;
    return transfer_pointer[handle % transfer_slots];
}

// When set, it is called after the status word has been written and may still change the finished
// answer.
void (*cd_ioctl_answer_hook)(uint8_t drive0, uint8_t* request) = nullptr;

void mscdex_send_request(uint8_t drive0, uint8_t* request) {
    auto answer = [&](uint16_t error) {
        store_le16(request + 3, uint16_t(status_done | (error ? status_error | error : 0)));
        if (cd_ioctl_answer_hook) cd_ioctl_answer_hook(drive0, request);
    };
    HostDrive* d = cd_drive(drive0);
    if (!d) return answer(error_unknown_unit);
    if (request[0] < 26) return answer(error_bad_length);
    if (request[2] != 3) return answer(error_unknown_command);
    uint8_t* block = static_cast<uint8_t*>(mscdex_get_transfer(request));
    if (!block || load_le16(request + 18) < 7) return answer(error_general);
    const CdDisc& disc = d->disc;
    switch (block[0]) {
        case 10:  // audio disk information
            block[1] = disc.tracks.front().number;
            block[2] = disc.tracks.back().number;
            put_msf(block + 3, disc.lead_out);
            return answer(0);
        case 11:  // audio track information
            for (const CdTrack& t : disc.tracks)
                if (t.number == block[1]) {
                    put_msf(block + 2, t.start);
                    block[6] = t.audio ? 0x01 : 0x41;
                    return answer(0);
                }
            return answer(error_sector_not_found);
        default: return answer(error_unknown_command);
    }
}

// True means failure. The buffer may then already hold sectors from before the failing one, and
// the counters stay unchanged.
bool mscdex_absolute_read(uint8_t drive0, uint32_t first, uint16_t count, void* buffer) {
    HostDrive* d = cd_drive(drive0);
    if (!d) return true;
    if (in_ranges(d->fail_read, first, count)) return true;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // 64-bit positions keep first + count from wrapping at the top of the sector range.
    uint64_t s = first, last = uint64_t(first) + count;
    while (s < last) {
        const CdTrack* track = nullptr;
        for (const CdTrack& t : d->disc.tracks)
            if (!t.audio && t.start <= s && s < t.end) track = &t;
        if (!track) return true;  // audio, a gap, or beyond the lead-out
        // Clipped to the track's end; the next pass looks up the track that follows. A read may
        // thus cross adjoining data tracks, even ones with different sector sizes.
        uint32_t n = uint32_t(std::min<uint64_t>(last, track->end) - s);
        if (!read_track_sectors(d->disc, *track, uint32_t(s), n, out)) return true;
        out += size_t(n) * block_bytes;
        s += n;
    }
    d->counters.reads++;
    d->counters.sectors_read += count;
    return false;
}

// Puts a memory image in place of whatever the drive held, or leaves the drive empty when image is
// null. Only the pointer is kept, so the vector must outlive the mapping.
void platform_map_memory_cdrom(uint8_t drive0, std::vector<uint8_t>* image) {
    if (drive0 >= 26) return;
    HostDrive& d = drives[drive0];
    // Descriptors must be closed before d is overwritten below, or they would leak.
    if (d.fd >= 0) ::close(d.fd);
    close_cdrom(d);
    HostDrive fresh;
    // The drive's substitution and its ranges of failing reads outlast the change of disc;
    // everything else starts afresh.
    fresh.subst = d.subst;
    fresh.fail_read = d.fail_read;
    fresh.kind = image ? DriveKind::cdrom : DriveKind::none;
    fresh.read_only = true;
    fresh.disc.memory = image;
    d = fresh;
    refresh_memory_disc(d.disc);
}
