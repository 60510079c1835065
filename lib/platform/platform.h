// The host stand-in for DOS: every DOS service, the CD-ROM extension driver,
// the virtual-memory manager, the far heap, the keyboard and the console.
// This is the only code that knows it is not running on DOS; everything
// above it keeps the DOS conventions (drive numbers, carry flags, error
// codes, code-page strings).
//
// Drive numbers follow DOS: the INT 21h services take drive + 1 (1 = A:),
// INT 25h/26h and the CD-ROM driver take drive (0 = A:). Functions that
// mirror an interrupt return true for "carry set" (failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Program frame

// Thrown by dos_exit so that the one exit door of the library can be caught
// by the program's main (and by tests). Never thrown for the power-cut
// simulation, which ends the process at once.
struct DosExit {
    int code;
};

// Reads the settings (environment over the rc file), checks them and builds
// the drive table. A malformed value prints a clear message on standard
// error and ends the process with exit code 1 before any drive is touched.
// Safe to call again (tests): state is rebuilt from the environment.
void platform_init();

// Converts argv (UTF-8 in utf8 console mode) into code-page strings. An
// argument the code page cannot hold prints a message on standard error and
// ends with exit code 1. The result holds the arguments after the program
// name (argv[1] onwards), as DOS hands a program its command tail.
std::vector<std::string> platform_arguments(int argc, char** argv);

// The tables of one code page (the generated tables live with the
// conversions above this layer).
struct CodePageTables {
    uint16_t code_page;
    const uint16_t* unicode;  // 256 entries: UCS-2 of code-page byte c
    const uint16_t* upper;    // 256 entries: upper-case byte of c (high byte 0)
};

// The console shows code-page bytes and reads the arguments by the tables
// of the code page in use, as the display driver of a DOS machine knows its
// code page's glyphs, and host folders fold their names by them. The layer
// that holds the tables hands its look-up here before the program frame
// runs (null for a code page it does not know). Without it every byte above
// 0x7F has no character.
using CodePageLookup = const CodePageTables* (*)(uint16_t code_page);
void con_use_code_page_tables(CodePageLookup find_code_page);

// Runs a DOS program body: initialises the platform, converts the arguments,
// catches DosExit, flushes the console and returns the exit code. The body
// gets the arguments without the program name (see platform_arguments).
int run_dos_program(int argc, char** argv, int (*body)(const std::vector<std::string>& args));

// INT 21h function 4Ch: flushes the console and ends the program (throws
// DosExit).
[[noreturn]] void dos_exit(int code);

// ---------------------------------------------------------------------------
// DOS state (INT 21h 30h, 6601h, 19h, 47h, 38h, 2Ah, 2Ch)

struct DosVersionRegs {
    uint8_t major;  // AL
    uint8_t minor;  // AH
    uint8_t oem;    // BH
};
DosVersionRegs dos_get_version();
uint16_t dos_get_code_page();
uint8_t dos_get_current_drive();  // 0 = A:
// Current directory of drive (1 = A:, 0 = current drive) as DOS holds it,
// without drive prefix and without leading backslash ("LANGEN~1\SUB", or ""
// for the root). Returns true (carry) for an invalid drive.
bool dos_get_current_directory(uint8_t drive1, std::string& out);
uint8_t dos_get_date_order();  // country info byte 0: 0 MDY, 1 DMY, 2 YMD

struct DosDate {
    uint16_t year;
    uint8_t month, day;
};
struct DosTime {
    uint8_t hour, minute, second, hundredths;
};
DosDate dos_get_date();
DosTime dos_get_time();

// ---------------------------------------------------------------------------
// Drives

// INT 21h 4409h. Carry set when no drive is mapped to the letter.
bool dos_device_attribute(uint8_t drive1, uint16_t& attribute);

// INT 21h 440Dh CX=084Ah / 086Ah, level 0. Carry set when refused.
bool dos_lock_volume(uint8_t drive1);
bool dos_unlock_volume(uint8_t drive1);

// INT 21h 7305h. si = 0 to read, DataKind | 1 to write. Carry set: error
// holds the DOS error code (1 = function not supported).
bool dos_extended_absolute_io(uint8_t drive1, uint32_t first, uint16_t count, void* buffer, uint16_t si,
                              uint16_t& error);
// INT 25h / 26h, large-volume form.
bool dos_absolute_read(uint8_t drive0, uint32_t first, uint16_t count, void* buffer);
bool dos_absolute_write(uint8_t drive0, uint32_t first, uint16_t count, const void* buffer);

// One run of sectors that follow one another on the disk, scattered to (or
// gathered from) several buffers, in one host transfer: the same as one
// absolute transfer per buffer, sector after sector (bounds, faults,
// counters, the power-cut count), with fewer system calls. extended: as
// INT 21h 7305h, else as INT 25h/26h. Carry set when any part fails; what
// was transferred before the failure is unknown to the caller.
struct SectorPiece {
    void* buffer;
    uint16_t count;  // sectors
};
bool host_absolute_io_pieces(uint8_t drive0, bool extended, bool write, uint32_t first, const SectorPiece* pieces,
                             int piece_count);
// Writes count consecutive sectors from one buffer as if sector after
// sector from the highest down (faults, counters and the power-cut count
// see that order), in one host transfer where the order cannot be seen.
// Carry set when any part fails; what was written before is unknown.
bool host_absolute_write_descending(uint8_t drive0, bool extended, uint32_t first, uint16_t count, const void* buffer);

// Copies count consecutive sectors of one FAT drive to consecutive sectors
// of another (or the same) inside the host, as an absolute read of them into
// a buffer followed by an absolute write of that buffer (bounds, faults,
// counters), without the bytes passing through the program. Carry set where
// the host has no such shortcut (a device, a drive in memory beside one on
// a file, sectors of another size, a power cut to count, a failing sector in
// either run, overlapping runs of one image file) or the copy failed; what
// was written before a failure is unknown, and the ordinary read and write
// are then the way.
bool host_absolute_copy(bool extended, uint8_t source0, uint32_t source_first, uint8_t target0, uint32_t target_first,
                        uint32_t count);

// Hint for people on standard error when a program ends because a drive
// letter has nothing mapped (names the setting to use).
void platform_hint_unmapped_drive(uint8_t drive0);

// One line for people on standard error, after the program's name: text in
// the active code page (shown as the console shows it), without its line
// end. Standard output is flushed first, so the line stands after what was
// printed before it.
void platform_hint(const std::string& text);

// Hint for people when a drive's volume is refused (no FAT boot sector, no
// CD-ROM volume descriptor): when the image is of the other kind (an ISO
// 9660 image mapped as a FAT drive, a FAT image as a CD-ROM), says so and
// names the setting that maps it. Nothing otherwise.
void platform_hint_image_kind(uint8_t drive0);

// Hint for people when a level-0 lock of a drive was refused: whether the
// drive is write-protected (by WENDEL_READONLY_<L> or by the host's
// permissions), every lock is refused (WENDEL_WINDOWS), or another program
// holds the lock.
void platform_hint_lock_refused(uint8_t drive0);

// Progress of one long transfer, for people watching a terminal: called
// with done 0 at the start of a file and then as its bytes move; once more
// than a second has passed, a line on standard error shows the name and how
// far it is, rewritten in place, and wiped by platform_progress_end. Nothing
// when standard error is no terminal.
void platform_progress(const char* name, uint64_t done, uint64_t total);
void platform_progress_end();
// The clock of the progress line in milliseconds (null: the host's
// monotonic clock). Only tests set it.
extern uint64_t (*progress_clock_hook)();

// Hint for people, once per run, when the current directory of a drive as
// DOS holds it (WENDEL_CWD_<L>) names no directory of the volume.
void platform_hint_current_directory(uint8_t drive0);

// ---------------------------------------------------------------------------
// Long-file-name services of a redirected drive (INT 21h function 71h
// family, with 3Fh, 40h, 42h, 3Eh and 5701h on its handles), as DOS 7 or a
// long-name redirector offers them for a network drive. Here they serve host
// folders (WENDEL_FOLDER_<L>). Paths are code-page strings with a drive
// prefix ("E:\DOCS\LIESMI~1.TXT"; without one the current drive; a path
// without a leading backslash starts in the drive's current directory);
// every component may be a long name or its 8.3 alternate name, either case.
// Carry set (true): error holds the DOS error code.

enum DosError : uint16_t {
    dos_error_invalid_function = 1,
    dos_error_file_not_found = 2,
    dos_error_path_not_found = 3,
    dos_error_too_many_files = 4,
    dos_error_access_denied = 5,
    dos_error_invalid_handle = 6,
    dos_error_no_memory = 8,
    dos_error_invalid_access = 12,
    dos_error_invalid_drive = 15,
    dos_error_no_more_files = 18,
    dos_error_write_protected = 19,
    dos_error_general_failure = 31,
    dos_error_disk_full = 39,
    dos_error_file_exists = 80,
};

// The long-name find data record of 714Eh/714Fh (date and time in the DOS
// form, as with SI = 1). The Unicode name rides along, as a Joliet name
// does: the host's name in UTF-16 (a byte that is no UTF-8 as U+DC00 + byte,
// so that a copy can give it back unchanged).
constexpr int lfn_path_max = 260;
struct LfnFindData {
    uint8_t attributes;
    uint16_t write_time, write_date;
    uint64_t size;
    char long_name[lfn_path_max];  // code page; a character it lacks as '_'
    char short_name[14];           // the 8.3 alternate name, "NAME.EXT"
    uint16_t unicode_name[lfn_path_max];
};

// 714Eh: allowed (CL) and required (CH) attributes; the last component of
// the path may hold * and ?. Entries come sorted by their host names; in a
// subdirectory "." and ".." come first. 71A1h ends a search. unicode_name,
// when given for a last component without wildcards, is the name as the
// host holds it: that one entry is found, whatever other entries its
// code-page form would find.
bool dos_lfn_find_first(const char* path, uint8_t allowed, uint8_t required, uint16_t& handle, LfnFindData& found,
                        uint16_t& error, const uint16_t* unicode_name = nullptr);
bool dos_lfn_find_next(uint16_t handle, LfnFindData& found, uint16_t& error);
bool dos_lfn_find_close(uint16_t handle);

// 716Ch. mode (BX): 0 read, 1 write, 2 both; action (DX): 0x01 open an
// existing file, 0x02 replace an existing file, 0x10 create a new one.
// taken (CX): 1 opened, 2 created, 3 replaced. A file opened to be created
// or replaced is written under a temporary name in its directory and takes
// its place at the close, complete and synced; attributes (CX on entry) are
// its attributes from then on. unicode_name, when given, is the name of the
// last component as the host is to hold it (see LfnFindData).
enum LfnAction : uint16_t { lfn_open = 0x01, lfn_replace = 0x02, lfn_create = 0x10 };
bool dos_lfn_open(const char* path, const uint16_t* unicode_name, uint16_t mode, uint8_t attributes, uint16_t action,
                  uint16_t& handle, uint16_t& taken, uint16_t& error);
// 3Fh, 40h. A failed write ends the file: the temporary file is removed.
bool dos_read(uint16_t handle, void* buffer, uint16_t count, uint16_t& done, uint16_t& error);
bool dos_write(uint16_t handle, const void* buffer, uint16_t count, uint16_t& done, uint16_t& error);
// 42h with a 64-bit position (a host file may be larger than 4 GiB).
bool dos_seek(uint16_t handle, uint8_t origin, int64_t offset, uint64_t& position, uint16_t& error);
// 5701h: the time the file keeps (set at the close on a file being written).
bool dos_set_file_time(uint16_t handle, uint16_t time, uint16_t date, uint16_t& error);
// 3Eh. For a file being written: synced and moved into place; carry set
// (the file not made, its temporary removed) when that fails.
bool dos_close(uint16_t handle, uint16_t& error);
// Ends a file being written without putting it in place (its temporary
// goes), as a redirector does for a program that ends before its close;
// any other handle is closed as by 3Eh.
bool dos_close_discard(uint16_t handle);

// 7139h, 713Ah, 7141h (no wildcards), 7156h (within one drive).
bool dos_lfn_mkdir(const char* path, const uint16_t* unicode_name, uint16_t& error);
bool dos_lfn_rmdir(const char* path, uint16_t& error);
bool dos_lfn_delete(const char* path, uint16_t& error);
bool dos_lfn_rename(const char* from, const char* to, const uint16_t* unicode_name, uint16_t& error);
// 7143h BL = 0 / 1 (read-only, hidden, system, archive), BL = 3 (the last
// write date and time, for directories too).
bool dos_lfn_get_attributes(const char* path, uint8_t& attributes, uint16_t& error);
bool dos_lfn_set_attributes(const char* path, uint8_t attributes, uint16_t& error);
bool dos_lfn_set_write_time(const char* path, uint16_t time, uint16_t date, uint16_t& error);
// 71A0h on a root ("E:\"): file-system name, flags (0x4000 long names),
// longest name and path.
struct LfnVolumeInfo {
    char file_system[32];
    uint16_t flags;
    uint16_t max_name;
    uint16_t max_path;
};
bool dos_lfn_volume_info(const char* root, LfnVolumeInfo& info, uint16_t& error);
// 7147h: the current directory of a drive in long names as DOS holds it.
bool dos_lfn_get_current_directory(uint8_t drive1, std::string& out, uint16_t& error);
// 7303h: free and total space of a drive, in clusters of the given size.
struct DosFreeSpace {
    uint32_t sectors_per_cluster;
    uint32_t bytes_per_sector;
    uint32_t free_clusters;
    uint32_t total_clusters;
};
bool dos_get_free_space(const char* root, DosFreeSpace& space, uint16_t& error);

// ---------------------------------------------------------------------------
// CD-ROM extension driver (INT 2Fh 150Bh, 1510h, 1508h)

// 150Bh: returns BX (0xADAD when the driver is installed) and AX (nonzero
// when the drive is one of its CD-ROM drives).
void mscdex_drive_check(uint16_t cx, uint16_t& bx, uint16_t& ax);
// 1510h: the device driver request (26-byte IOCTL input request; the
// control block is reached through its transfer address). The driver writes
// the status word into the request and fills the control block.
void mscdex_send_request(uint8_t drive0, uint8_t* request);
// Transfer address of a request lives in host memory: the stand-in keeps the
// 32-bit field as a handle; requests carry their control block pointer here.
void mscdex_set_transfer(uint8_t* request, void* control_block);
void* mscdex_get_transfer(const uint8_t* request);
// 1508h: absolute read of count logical blocks (2048 bytes each). Carry set
// on failure.
bool mscdex_absolute_read(uint8_t drive0, uint32_t first, uint16_t count, void* buffer);

// ---------------------------------------------------------------------------
// Virtual-memory manager (blocks of 48000 bytes, one mapped at a time)

bool vm_start(uint16_t paragraphs);    // true = started
uint32_t vm_allocate(uint32_t bytes);  // handle, 0 = no memory
void* vm_lock(uint32_t handle);        // null on failure
void vm_unlock(uint32_t handle, bool changed);
void vm_free(uint32_t handle);
void vm_end();
// Whether a lock maps the block itself (as the page frame of an expanded-
// memory manager does) rather than a copy of it (as an extended-memory
// manager's moves give): then a lock costs nothing to speak of, and what is
// written through it is in the block whatever the unlock is told.
bool vm_maps_in_place();

// ---------------------------------------------------------------------------
// Far heap (WENDEL_FAIL_ALLOC applies)

void* far_alloc(std::size_t bytes);  // null when the allocation fails
void far_free(void* p);

struct FarFree {
    void operator()(void* p) const { far_free(p); }
};
template <class T>
using FarPtr = std::unique_ptr<T, FarFree>;

// A zero-filled far buffer of n bytes, or null.
inline FarPtr<uint8_t[]> far_bytes(std::size_t n) { return FarPtr<uint8_t[]>(static_cast<uint8_t*>(far_alloc(n))); }
// A value-initialised far record, or null.
template <class T>
FarPtr<T> far_new() {
    void* p = far_alloc(sizeof(T));
    if (!p) return FarPtr<T>();
    return FarPtr<T>(new (p) T());
}

// ---------------------------------------------------------------------------
// Keyboard (INT 21h 0Bh, 01h, 07h/08h, 0Ah)

bool kbd_key_waiting();           // never blocks; false once input ended
uint8_t kbd_read_key(bool echo);  // 'N' once input ended
// One line without its line end; an ended input gives "N". Max bytes kept.
std::string kbd_read_line(std::size_t max = 127);

// ---------------------------------------------------------------------------
// Console (standard output, code-page bytes)

void con_write(const char* bytes, std::size_t n);
void con_puts(const char* s);
void con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con_flush();
// One line for people on standard error (DOS: handle 2), in code-page
// bytes as the console shows them, after the program's name.
void con_error_line(const char* text);

// ---------------------------------------------------------------------------
// Test and diagnosis support (not DOS services)

// Count of sector transfers that reached a drive since platform_init
// (reads and writes by INT 25h/26h/7305h and the CD-ROM read).
struct DriveIoCounters {
    uint64_t reads = 0;   // calls
    uint64_t writes = 0;  // calls
    uint64_t sectors_read = 0;
    uint64_t sectors_written = 0;
};
DriveIoCounters platform_io_counters(uint8_t drive0);

// Maps a drive to an in-memory image instead of a file (fuzzing, tests).
// The vector must outlive the use; no file is touched.
void platform_map_memory_drive(uint8_t drive0, std::vector<uint8_t>* image);
// Maps a CD-ROM drive to an in-memory ISO image (one data track).
void platform_map_memory_cdrom(uint8_t drive0, std::vector<uint8_t>* image);

// Sees every answer of the CD-ROM driver stand-in to a device driver request
// (INT 2Fh 1510h) right after the stand-in has written the status word and,
// when it succeeded, filled the control block (mscdex_get_transfer of the
// request): a test may change both, to give answers that a real driver can
// give and the stand-in never does (error and busy bits, unusual track
// numbers). Null: nobody; only tests set it.
extern void (*cd_ioctl_answer_hook)(uint8_t drive0, uint8_t* request);

// Tests: true makes the host-folder services open every path component by
// component (the way taken where the kernel lacks openat2).
void platform_folder_component_walk(bool on);
