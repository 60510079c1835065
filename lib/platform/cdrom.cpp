// The stand-in for the CD-ROM extension driver: discs from ISO images and
// from CUE sheets with their track files, the drive check, the IOCTL input
// request for disk and track information, and the absolute read.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/bytes.h"
#include "platform/host.h"

using namespace host;

namespace {

constexpr uint32_t block_bytes = 2048;
constexpr uint32_t raw_bytes = 2352;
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
    int file = 0;
    int64_t index0 = -1, index1 = -1;  // frames from the start of the track file
    uint32_t pregap = 0, postgap = 0;
    bool new_session = false;
    int line = 0;
};

struct CueSheet {
    std::string path, setting;
    std::vector<std::string> files;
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
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
                tok += text[i++];
        }
        out.push_back(tok);
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool small_number(const std::string& s, unsigned max, unsigned& out) {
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
    size_t a = t.find(':'), b = t.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || !small_number(t.substr(0, a), 999, m) ||
        !small_number(t.substr(a + 1, b - a - 1), 59, sec) || !small_number(t.substr(b + 1), 74, f))
        cue_error(s, line, "bad time '" + t + "' (expected mm:ss:ff)");
    return int64_t(m) * 4500 + sec * 75 + f;
}

CueSheet read_cue(const std::string& setting, const std::string& path) {
    CueSheet s;
    s.path = path;
    s.setting = setting;
    // The sheet is opened as the images are: a FIFO in its place is refused
    // instead of waiting for a writer.
    int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) refuse_unopened(setting, path);
    std::string sheet;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            refuse(setting + ": cannot read cue sheet '" + path + "': " + std::strerror(errno));
        }
        if (got == 0) break;
        sheet.append(chunk, size_t(got));
    }
    ::close(fd);
    std::istringstream in(sheet);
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
                if (!small_number(tok[2], 99, n) || n == 0)
                    cue_error(s, line, "bad session number '" + tok[2] + "'");
                if (session != 0 && n < session) cue_error(s, line, "sessions out of order");
                // A session mark before the first track opens the first session.
                if (n != session && !s.tracks.empty()) pending_session = true;
                session = n;
            }
        } else if (cmd == "FILE") {
            if (tok.size() != 3) cue_error(s, line, "expected FILE \"name\" BINARY");
            std::string type = upper(tok[2]);
            if (type != "BINARY" && type != "MOTOROLA")
                cue_error(s, line, "file type " + tok[2] + " not supported (only BINARY)");
            if (!s.files.empty() && (s.tracks.empty() || s.tracks.back().file != int(s.files.size()) - 1))
                cue_error(s, line, "FILE without a track");
            std::string name = tok[1];
            if (name.empty()) cue_error(s, line, "empty file name");
            s.files.push_back(name[0] == '/' ? name : dir + "/" + name);
        } else if (cmd == "TRACK") {
            if (s.files.empty()) cue_error(s, line, "TRACK before any FILE");
            if (cur && cur->index1 < 0) cue_error(s, cur->line, "track without INDEX 01");
            unsigned n;
            if (tok.size() != 3 || !small_number(tok[1], 99, n) || n == 0)
                cue_error(s, line, "expected TRACK nn MODE");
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
            } else if (mode == "AUDIO") {
                t.audio = true;
                t.sector_bytes = raw_bytes;
            } else {
                cue_error(s, line, "track mode " + tok[2] + " not supported (MODE1/2048, MODE1/2352, AUDIO)");
            }
            t.new_session = pending_session;
            pending_session = false;
            s.tracks.push_back(t);
        } else if (cmd == "INDEX") {
            unsigned n;
            if (!cur || tok.size() != 3 || !small_number(tok[1], 99, n))
                cue_error(s, line, "expected INDEX nn mm:ss:ff inside a track");
            int64_t at = cue_msf(s, line, tok[2]);
            if (cur->file != int(s.files.size()) - 1)
                cue_error(s, line, "INDEX of a track after a new FILE");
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
        } else if (cmd == "CATALOG" || cmd == "CDTEXTFILE" || cmd == "FLAGS" || cmd == "ISRC" ||
                   cmd == "PERFORMER" || cmd == "SONGWRITER" || cmd == "TITLE") {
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

// Lays the tracks of a sheet out on the disc. A sector's number is its
// position in the track files (recorded sectors only, file after file) plus
// the gaps before it: PREGAP/POSTGAP and 11400 sectors per new session.
void lay_out_cue(const CueSheet& s, CdDisc& disc) {
    for (const std::string& f : s.files) disc.fds.push_back(open_image(s.setting, f));
    uint64_t file_base = 0;  // position of the current file's first sector
    uint64_t shift = 0;      // gap sectors so far
    uint64_t lead_out = 0;
    size_t i = 0;
    for (size_t f = 0; f < s.files.size(); ++f) {
        uint64_t bytes = host_size(disc.fds[f]);
        size_t first = i;
        while (i < s.tracks.size() && s.tracks[i].file == int(f)) ++i;
        uint64_t byte_at = 0;      // file offset of the previous track's first frame
        int64_t prev_frame = 0;    // first frame of the previous track
        uint64_t frames_in_file = 0;
        for (size_t k = first; k < i; ++k) {
            const CueTrack& t = s.tracks[k];
            int64_t first_frame = t.index0 >= 0 ? t.index0 : t.index1;
            if (k == first) {
                byte_at = uint64_t(first_frame) * t.sector_bytes;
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
            } else {
                uint64_t index1_byte = byte_at + uint64_t(t.index1 - first_frame) * t.sector_bytes;
                if (bytes <= index1_byte || (bytes - index1_byte) < t.sector_bytes)
                    cue_error(s, t.line, "track " + std::to_string(t.number) + " lies beyond the end of '" +
                                             s.files[f] + "'");
                end_frame = t.index1 + int64_t((bytes - index1_byte) / t.sector_bytes);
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
            disc.tracks.push_back(ct);
            shift += t.postgap;
            lead_out = end + t.postgap;
        }
        file_base += frames_in_file;
    }
    disc.lead_out = uint32_t(lead_out);
}

bool ends_with_cue(const std::string& path) {
    return path.size() >= 4 && upper(path.substr(path.size() - 4)) == ".CUE";
}

void refresh_memory_disc(CdDisc& disc) {
    if (!disc.memory) return;
    disc.tracks.assign(1, single_data_track(disc.memory->size()));
    disc.lead_out = disc.tracks[0].end;
}

HostDrive* cd_drive(unsigned drive0) {
    if (drive0 >= 26 || drives[drive0].kind != DriveKind::cdrom) return nullptr;
    refresh_memory_disc(drives[drive0].disc);
    return &drives[drive0];
}

void put_msf(uint8_t* p, uint32_t sector) {
    // Red Book address: frame, second, minute, unused; 150 frames of
    // pre-gap lie before sector 0.
    uint64_t frames = uint64_t(sector) + 150;
    uint64_t minute = frames / 4500;
    p[0] = uint8_t(frames % 75);
    p[1] = uint8_t(frames / 75 % 60);
    p[2] = uint8_t(minute > 255 ? 255 : minute);
    p[3] = 0;
}

// Transfer addresses: the request's 32-bit field holds a handle into this
// ring; a request lives only for the call that sends it.
constexpr unsigned transfer_slots = 256;
void* transfer_pointer[transfer_slots];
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
    // Raw sectors: the 2048 user bytes sit behind sync and header.
    uint8_t raw[32 * raw_bytes];
    while (n > 0) {
        uint32_t k = n < 32 ? n : 32;
        if (!read_at(at, raw, uint64_t(k) * raw_bytes)) return false;
        for (uint32_t j = 0; j < k; ++j)
            std::memcpy(out + size_t(j) * block_bytes, raw + size_t(j) * raw_bytes + t.data_offset, block_bytes);
        out += size_t(k) * block_bytes;
        at += uint64_t(k) * raw_bytes;
        n -= k;
    }
    return true;
}

}  // namespace

void host::open_cdrom(HostDrive& d, char letter) {
    std::string setting = std::string("WENDEL_CDROM_") + letter;
    if (ends_with_cue(d.path)) {
        CueSheet s = read_cue(setting, d.path);
        lay_out_cue(s, d.disc);
        return;
    }
    int fd = open_image(setting, d.path);
    d.disc.fds.push_back(fd);
    d.disc.tracks.push_back(single_data_track(host_size(fd)));
    d.disc.lead_out = d.disc.tracks[0].end;
}

void host::close_cdrom(HostDrive& d) {
    for (int fd : d.disc.fds) ::close(fd);
    d.disc = CdDisc();
}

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
        default:
            return answer(error_unknown_command);
    }
}

bool mscdex_absolute_read(uint8_t drive0, uint32_t first, uint16_t count, void* buffer) {
    HostDrive* d = cd_drive(drive0);
    if (!d) return true;
    if (in_ranges(d->fail_read, first, count)) return true;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t s = first, last = uint64_t(first) + count;
    while (s < last) {
        const CdTrack* track = nullptr;
        for (const CdTrack& t : d->disc.tracks)
            if (!t.audio && t.start <= s && s < t.end) track = &t;
        if (!track) return true;  // audio, a gap, or beyond the lead-out
        uint32_t n = uint32_t(std::min<uint64_t>(last, track->end) - s);
        if (!read_track_sectors(d->disc, *track, uint32_t(s), n, out)) return true;
        out += size_t(n) * block_bytes;
        s += n;
    }
    d->counters.reads++;
    d->counters.sectors_read += count;
    return false;
}

void platform_map_memory_cdrom(uint8_t drive0, std::vector<uint8_t>* image) {
    if (drive0 >= 26) return;
    HostDrive& d = drives[drive0];
    if (d.fd >= 0) ::close(d.fd);
    close_cdrom(d);
    HostDrive fresh;
    fresh.subst = d.subst;
    fresh.fail_read = d.fail_read;
    fresh.kind = image ? DriveKind::cdrom : DriveKind::none;
    fresh.read_only = true;
    fresh.disc.memory = image;
    d = fresh;
    refresh_memory_disc(d.disc);
}
