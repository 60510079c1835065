// FAT drives of the host stand-in: device attribute, level-0 lock, absolute
// sector I/O (INT 25h, 26h, 21h/7305h) on image files, block devices and
// in-memory images, and the fault injection of the settings.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/host.h"
#include "platform/iso_descriptor.h"

using namespace host;

namespace {

// DOS error codes of the extended absolute disk access.
constexpr uint16_t error_not_supported = 1;
constexpr uint16_t error_invalid_drive = 15;
constexpr uint16_t error_write_protect = 19;
constexpr uint16_t error_sector_not_found = 27;
constexpr uint16_t error_write_fault = 29;
constexpr uint16_t error_read_fault = 30;

HostDrive* drive_of(unsigned drive0) {
    if (drive0 >= 26 || drives[drive0].kind == DriveKind::none) return nullptr;
    return &drives[drive0];
}

HostDrive* fat_drive_of(unsigned drive0) {
    HostDrive* d = drive_of(drive0);
    return d && d->kind == DriveKind::fat ? d : nullptr;
}

unsigned drive_from_1(uint8_t drive1) { return drive1 == 0 ? settings.current_drive : unsigned(drive1) - 1; }

// Bytes of the volume: up to the end of the partition or of the file. With
// fresh_look an image file's length is taken anew, else the one last taken.
uint64_t volume_bytes(HostDrive& d, bool fresh_look = true) {
    uint64_t file;
    if (d.memory) {
        file = d.memory->size();
    } else if (d.block_device) {
        file = d.device_bytes;
    } else {
        if (fresh_look || d.file_bytes == 0) {
            struct stat st;
            if (::fstat(d.fd, &st) != 0) return 0;
            d.file_bytes = uint64_t(st.st_size);
        }
        file = d.file_bytes;
    }
    if (file <= d.offset) return 0;
    uint64_t avail = file - d.offset;
    return d.partitioned && d.limit < avail ? d.limit : avail;
}

bool host_read(const HostDrive& d, uint64_t at, uint8_t* p, uint64_t n) {
    if (d.memory) {
        if (at > d.memory->size() || n > d.memory->size() - at) return false;
        std::memcpy(p, d.memory->data() + at, n);
        return true;
    }
    while (n > 0) {
        ssize_t got = ::pread(d.fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        at += uint64_t(got);
        n -= uint64_t(got);
    }
    return true;
}

bool host_write(const HostDrive& d, uint64_t at, const uint8_t* p, uint64_t n) {
    if (d.memory) {
        if (at > d.memory->size() || n > d.memory->size() - at) return false;
        std::memcpy(d.memory->data() + at, p, n);
        return true;
    }
    while (n > 0) {
        ssize_t put = ::pwrite(d.fd, p, n, off_t(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        at += uint64_t(put);
        n -= uint64_t(put);
    }
    return true;
}

// Small reads go through the drive's read-ahead windows. Directory and FAT
// sectors are mostly read one after another, one sector per call; a window
// filled by one system call serves a run of them, as a disk's own track
// buffer would. A window never answers for a sector written since it was
// filled (every write through this drive empties the windows it overlaps),
// nor across a lock or an unlock, when another process may have written.
// Failing sectors of the settings are refused before a window is asked.
// 16 KiB: a directory's clusters often lie between those of its files, and
// larger windows mostly read file data that nobody asked for.
constexpr uint64_t ahead_bytes = 16384;

void forget_ahead(HostDrive& d, uint32_t first, uint64_t count) {
    for (HostDrive::ReadAhead& w : d.ahead)
        if (w.count && first < uint64_t(w.first) + w.count && w.first < first + count) w.count = 0;
}

void forget_all_ahead(HostDrive& d) {
    for (HostDrive::ReadAhead& w : d.ahead) w.count = 0;
}

bool read_through_windows(HostDrive& d, uint32_t first, uint32_t count, uint64_t size, uint8_t* p) {
    const uint64_t at = d.offset + uint64_t(first) * size;
    const uint64_t n = uint64_t(count) * size;
    if (d.memory || n > ahead_bytes / 2) return host_read(d, at, p, n);
    HostDrive::ReadAhead* oldest = &d.ahead[0];
    for (HostDrive::ReadAhead& w : d.ahead) {
        if (w.count && first >= w.first && uint64_t(first) + count <= uint64_t(w.first) + w.count) {
            std::memcpy(p, w.bytes.data() + uint64_t(first - w.first) * size, n);
            w.used = ++d.ahead_clock;
            return true;
        }
        if (w.used < oldest->used) oldest = &w;
    }
    // The window used longest ago is filled anew, up to the end of the
    // volume as last looked at; a file cut short since then fails the
    // filling read, and the sectors asked for are read alone.
    HostDrive::ReadAhead& w = *oldest;
    w.count = 0;
    uint64_t sectors = ahead_bytes / size;
    const uint64_t volume_sectors = volume_bytes(d, false) / size;
    if (volume_sectors < uint64_t(first) + sectors) sectors = volume_sectors > first ? volume_sectors - first : 0;
    if (sectors >= count) {
        w.bytes.resize(ahead_bytes);
        if (host_read(d, at, w.bytes.data(), sectors * size)) {
            w.first = first;
            w.count = uint32_t(sectors);
            w.used = ++d.ahead_clock;
            std::memcpy(p, w.bytes.data(), n);
            return true;
        }
    }
    return host_read(d, at, p, n);
}

// The bytes-per-sector field of the first sector when it is a power of two
// from 128 to 4096, else 512; looked at once, at the first transfer.
uint16_t sector_size_of(HostDrive& d) {
    if (d.sector_size) return d.sector_size;
    uint8_t b[2];
    uint16_t size = 512;
    if (volume_bytes(d) >= bpb_bytes_per_sector + 2 && host_read(d, d.offset + bpb_bytes_per_sector, b, 2)) {
        uint16_t v = load_le16(b);
        if (v >= 128 && v <= 4096 && (v & (v - 1)) == 0) size = v;
    }
    d.sector_size = size;
    return size;
}

// Nothing outside the volume: the whole run must lie inside it. The length
// last taken decides for a read (a file cut short since then only makes the
// read fail) and for a write under the lock, which keeps every cooperating
// writer away; otherwise the file is looked at anew.
bool run_inside(HostDrive& d, bool write, uint32_t first, uint64_t count, uint64_t size) {
    const uint64_t end = (uint64_t(first) + count) * size;
    const bool trust_known = !write || d.locked;
    return end <= volume_bytes(d, !trust_known) || (trust_known && end <= volume_bytes(d));
}

// Why a run of sectors cannot be transferred: the DOS error code of the
// first refusal (write protection, outside the volume, a failing sector of
// the settings), 0 when it can.
uint16_t refusal(HostDrive& d, bool write, uint32_t first, uint64_t count) {
    if (write && d.read_only) return error_write_protect;
    if (!run_inside(d, write, first, count, sector_size_of(d))) return error_sector_not_found;
    if (in_ranges(write ? d.fail_write : d.fail_read, first, uint32_t(count)))
        return write ? error_write_fault : error_read_fault;
    return 0;
}

// A transfer that reached the drive, in its counters and, when it wrote,
// in the count of sector writes that a power cut is set by.
void count_transfer(HostDrive& d, bool write, uint64_t calls, uint64_t sectors) {
    if (write) {
        sector_writes += sectors;
        d.counters.writes += calls;
        d.counters.sectors_written += sectors;
    } else {
        d.counters.reads += calls;
        d.counters.sectors_read += sectors;
    }
}

// Ends the process as a power cut would: no write-back, no unlock, no
// clean-up. Console output printed so far is not data and is kept.
[[noreturn]] void power_cut() {
    std::fflush(stdout);
    ::_exit(137);
}

// Whether DOS knows INT 21h 7305h: from version 7.10 on, unless switched off.
bool extended_io_known() { return settings.dos_major * 100 + settings.dos_minor >= 710 && settings.extended_io; }

// One absolute transfer; 0 when done, else the DOS error code.
uint16_t transfer(unsigned drive0, bool write, uint32_t first, uint16_t count, void* buffer) {
    HostDrive* d = fat_drive_of(drive0);
    if (!d) return error_invalid_drive;
    if (const uint16_t error = refusal(*d, write, first, count)) return error;
    if (count == 0) return 0;
    const uint64_t size = sector_size_of(*d);
    uint64_t at = d->offset + uint64_t(first) * size;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (!write) {
        if (!read_through_windows(*d, first, count, size, p)) return error_read_fault;
        count_transfer(*d, false, 1, count);
        return 0;
    }
    forget_ahead(*d, first, count);
    uint64_t n = count;
    bool crash = settings.crash_after_writes && sector_writes + n >= settings.crash_after_writes;
    if (crash) n = settings.crash_after_writes - sector_writes;
    if (!host_write(*d, at, p, n * size)) return error_write_fault;
    if (crash) {
        sector_writes += n;
        power_cut();
    }
    count_transfer(*d, true, 1, count);
    return 0;
}

// preadv/pwritev until every byte has moved; false on any failure.
bool host_vector_io(const HostDrive& d, bool write, uint64_t at, struct iovec* v, int n) {
    while (n > 0) {
        ssize_t done = write ? ::pwritev(d.fd, v, n, off_t(at)) : ::preadv(d.fd, v, n, off_t(at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += uint64_t(done);
        auto left = static_cast<std::size_t>(done);
        while (n > 0 && left >= v->iov_len) {
            left -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
            v->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool host_absolute_io_pieces(uint8_t drive0, bool extended, bool write, uint32_t first, const SectorPiece* pieces,
                             int piece_count) {
    if (extended && !extended_io_known()) return true;
    HostDrive* d = fat_drive_of(drive0);
    if (!d || piece_count <= 0) return true;
    constexpr int most_pieces = 64;
    uint64_t total = 0;
    for (int i = 0; i < piece_count; ++i) total += pieces[i].count;
    // Where the transfer has to stop at a given sector (a power cut), or
    // the drive is in memory, it goes piece by piece through the ordinary
    // path.
    if (d->memory || settings.crash_after_writes || piece_count > most_pieces || total > 0xFFFFFFFFu - first) {
        uint32_t at = first;
        for (int i = 0; i < piece_count; ++i) {
            if (transfer(drive0, write, at, pieces[i].count, pieces[i].buffer) != 0) return true;
            at += pieces[i].count;
        }
        return false;
    }
    // Any refusal (a failing sector anywhere in the run among them) fails
    // the run: the caller then goes the ordinary way and meets it there.
    if (refusal(*d, write, first, total)) return true;
    const uint64_t size = sector_size_of(*d);
    if (write) forget_ahead(*d, first, total);
    struct iovec v[most_pieces];
    for (int i = 0; i < piece_count; ++i) v[i] = {pieces[i].buffer, std::size_t(pieces[i].count) * size};
    if (!host_vector_io(*d, write, d->offset + uint64_t(first) * size, v, piece_count)) return true;
    count_transfer(*d, write, uint64_t(piece_count), total);
    return false;
}

bool host_absolute_write_descending(uint8_t drive0, bool extended, uint32_t first, uint16_t count, const void* buffer) {
    if (extended && !extended_io_known()) return true;
    HostDrive* d = fat_drive_of(drive0);
    if (!d || count == 0) return true;
    // A power cut at a given sector shows the order: there, and on a drive
    // in memory, the sectors go one by one.
    if (d->memory || settings.crash_after_writes) {
        const uint64_t size = sector_size_of(*d);
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        for (uint32_t k = count; k-- > 0;)
            if (transfer(drive0, true, first + k, 1, const_cast<uint8_t*>(p + k * size)) != 0) return true;
        return false;
    }
    return transfer(drive0, true, first, count, const_cast<void*>(buffer)) != 0;
}

bool host_absolute_copy(bool extended, uint8_t source0, uint32_t source_first, uint8_t target0, uint32_t target_first,
                        uint32_t count) {
    if (extended && !extended_io_known()) return true;
    HostDrive* s = fat_drive_of(source0);
    HostDrive* t = fat_drive_of(target0);
    // A power cut at a given sector needs the ordinary path's count; a
    // device, or a file system that cannot copy inside itself, has no
    // shortcut to take.
    if (!s || !t || count == 0 || settings.crash_after_writes) return true;
    if ((s->memory != nullptr) != (t->memory != nullptr) || s->block_device || t->block_device || s->no_host_copy ||
        t->no_host_copy)
        return true;
    const uint64_t size = sector_size_of(*s);
    if (sector_size_of(*t) != size) return true;
    if (refusal(*s, false, source_first, count) || refusal(*t, true, target_first, count)) return true;
    const uint64_t n = uint64_t(count) * size;
    uint64_t from = s->offset + uint64_t(source_first) * size;
    uint64_t to = t->offset + uint64_t(target_first) * size;
    // The host copies a file's bytes inside itself only between runs that
    // do not overlap; where one image file holds both, an overlap (only a
    // damaged volume can give it) goes the ordinary way. In memory, memmove
    // reads the whole run before it is overwritten, as the read and the
    // write would.
    if (!s->memory && s->file_device == t->file_device && s->file_inode == t->file_inode && from < to + n &&
        to < from + n)
        return true;
    forget_ahead(*t, target_first, count);
    if (s->memory) {
        std::memmove(t->memory->data() + to, s->memory->data() + from, n);
    } else {
        uint64_t left = n;
        while (left > 0) {
            auto in = off_t(from), out = off_t(to);
            ssize_t done = ::copy_file_range(s->fd, &in, t->fd, &out, left, 0);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                if (done < 0 && left == n &&
                    (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
                    t->no_host_copy = true;
                return true;
            }
            from += uint64_t(done);
            to += uint64_t(done);
            left -= uint64_t(done);
        }
    }
    count_transfer(*s, false, 1, count);
    count_transfer(*t, true, 1, count);
    return false;
}

bool dos_device_attribute(uint8_t drive1, uint16_t& attribute) {
    HostDrive* d = drive_of(drive_from_1(drive1));
    if (!d) return true;
    // CD-ROM drives and host folders are redirected (remote) drives.
    attribute = d->kind == DriveKind::cdrom || d->kind == DriveKind::folder ? 0x1000 : 0;
    if (d->subst) attribute |= 0x8000;
    return false;
}

bool dos_lock_volume(uint8_t drive1) {
    HostDrive* d = fat_drive_of(drive_from_1(drive1));
    if (!d || settings.windows || d->read_only) return true;
    if (!d->memory) {
        int r;
        do r = ::flock(d->fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) return true;
        d->file_bytes = 0;  // looked at anew under the lock
    }
    forget_all_ahead(*d);
    d->locked = true;
    return false;
}

bool dos_unlock_volume(uint8_t drive1) {
    HostDrive* d = fat_drive_of(drive_from_1(drive1));
    if (!d) return true;
    bool failed = false;
    if (!d->memory) {
        // What was written under the lock must be on stable storage before
        // another process may take the volume.
        if (!d->read_only && ::fsync(d->fd) != 0 && errno != EINVAL) failed = true;
        ::flock(d->fd, LOCK_UN);
    }
    forget_all_ahead(*d);
    d->locked = false;
    return failed;
}

bool dos_extended_absolute_io(uint8_t drive1, uint32_t first, uint16_t count, void* buffer, uint16_t si,
                              uint16_t& error) {
    if (!extended_io_known()) {
        error = error_not_supported;
        return true;
    }
    error = transfer(drive_from_1(drive1), (si & 1) != 0, first, count, buffer);
    return error != 0;
}

bool dos_absolute_read(uint8_t drive0, uint32_t first, uint16_t count, void* buffer) {
    return transfer(drive0, false, first, count, buffer) != 0;
}

bool dos_absolute_write(uint8_t drive0, uint32_t first, uint16_t count, const void* buffer) {
    return transfer(drive0, true, first, count, const_cast<void*>(buffer)) != 0;
}

namespace {

// The first volume descriptor of an ISO 9660 image, in bytes.
constexpr uint64_t iso_first_descriptor = uint64_t{vd_first_block} * 2048;

bool read_at(const std::string& path, uint64_t at, uint8_t* out, std::size_t n) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = ::pread(fd, out, n, off_t(at)) == ssize_t(n);
    ::close(fd);
    return ok;
}

}  // namespace

void platform_hint_image_kind(uint8_t drive0) {
    if (drive0 >= 26) return;
    const HostDrive& d = drives[drive0];
    if (d.memory || d.disc.memory || d.path.empty()) return;
    const char letter = char('A' + drive0);
    if (d.kind == DriveKind::fat) {
        uint8_t descriptor[vd_standard_id + vd_standard_id_bytes];
        if (read_at(d.path, d.offset + iso_first_descriptor, descriptor, sizeof descriptor) &&
            has_standard_id(descriptor))
            platform_hint(std::string("'") + d.path + "' is an ISO 9660 CD image: map it with WENDEL_CDROM_" + letter +
                          "= instead of WENDEL_DRIVE_" + letter + "=");
    } else if (d.kind == DriveKind::cdrom && !d.disc.fds.empty()) {
        const std::size_t dot = d.path.rfind('.');
        if (dot != std::string::npos && (d.path.substr(dot) == ".cue" || d.path.substr(dot) == ".CUE")) return;
        uint8_t s[512];
        if (!read_at(d.path, 0, s, sizeof s)) return;
        if (looks_like_boot_sector(s) && has_boot_signature(s))
            platform_hint(std::string("'") + d.path + "' is a FAT disk image: map it with WENDEL_DRIVE_" + letter +
                          "= instead of WENDEL_CDROM_" + letter + "=");
    }
}

void platform_hint_lock_refused(uint8_t drive0) {
    HostDrive* d = fat_drive_of(drive0);
    if (!d) return;
    const std::string drive = std::string("drive ") + char('A' + drive0) + ": ";
    const std::string letter(1, char('A' + drive0));
    if (settings.windows)
        platform_hint(drive + "every lock is refused, as under Windows, because WENDEL_WINDOWS=1");
    else if (d->read_only && !d->memory && ::access(d->path.c_str(), W_OK) != 0)
        platform_hint(drive + "is write-protected: the host does not let this user write '" + d->path + "'");
    else if (d->read_only)
        platform_hint(drive + "is write-protected by WENDEL_READONLY_" + letter + "=1");
    else
        platform_hint(drive + "another program holds the lock on '" + d->path +
                      "' (it is writing there); try again when it has ended");
}

void platform_hint_unmapped_drive(uint8_t drive0) {
    if (drive0 < 26 && drives[drive0].kind != DriveKind::none) return;
    con_flush();
    if (drive0 < 26) {
        char letter = char('A' + drive0);
        std::fprintf(stderr,
                     "%s: drive %c: has nothing mapped; set WENDEL_DRIVE_%c=<image file or block "
                     "device> (or WENDEL_CDROM_%c=<.iso or .cue>)\n",
                     program_invocation_short_name, letter, letter, letter);
    } else {
        std::fprintf(stderr, "%s: drive number %u is not a drive letter A to Z\n", program_invocation_short_name,
                     unsigned(drive0));
    }
    std::fflush(stderr);
}

DriveIoCounters platform_io_counters(uint8_t drive0) {
    return drive0 < 26 ? drives[drive0].counters : DriveIoCounters();
}

void platform_map_memory_drive(uint8_t drive0, std::vector<uint8_t>* image) {
    if (drive0 >= 26) return;
    HostDrive& d = drives[drive0];
    if (d.fd >= 0) ::close(d.fd);
    close_cdrom(d);
    HostDrive fresh;
    fresh.subst = d.subst;
    fresh.fail_read = d.fail_read;
    fresh.fail_write = d.fail_write;
    fresh.kind = image ? DriveKind::fat : DriveKind::none;
    fresh.memory = image;
    d = fresh;
}
