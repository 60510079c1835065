// The library's numbered message catalogue (0 to 54) and the one door
// through which a library routine ends the program on a fatal error.
//
// Texts are stored as code-page bytes (the umlauts as code pages 437 and
// 850 encode them: \x84 a-umlaut, \x94 o-umlaut, \x81 u-umlaut, \x9A
// U-umlaut, \xE1 sharp s); the console turns them into what the host shows.
#pragma once

#include <cstdint>

constexpr int lib_message_count = 55;

// The messages by number (the number ends each text: "(27)").
enum MessageNumber : int {
    msg_read_error = 0,
    msg_read_error_extended = 1,
    msg_write_error = 2,
    msg_write_error_extended = 3,
    msg_no_cache_memory = 4,
    msg_lock_refused = 5,
    msg_unlock_refused = 6,
    msg_disk_info_failed = 7,
    msg_device_busy = 8,
    msg_track_info_failed = 9,
    msg_track_out_of_range = 10,
    msg_track_not_data = 11,
    msg_no_data_track = 12,
    msg_cd_read_failed = 13,
    msg_cache_error = 14,
    msg_cd_descriptors_unreadable = 15,
    msg_boot_sector_unreadable = 16,
    msg_unknown_file_system = 17,
    msg_no_memory_18 = 18,
    msg_no_memory_fat_damaged = 19,
    msg_no_memory_20 = 20,
    msg_unknown_fat_type_21 = 21,
    msg_no_memory_22 = 22,
    msg_unknown_fat_type_23 = 23,
    msg_no_memory_24 = 24,
    msg_no_memory_25 = 25,
    msg_directory_unreadable_26 = 26,
    msg_no_memory_27 = 27,
    msg_unknown_fat_type_28 = 28,
    msg_no_memory_29 = 29,
    msg_no_memory_30 = 30,
    msg_root_damaged = 31,
    msg_fat_probably_damaged = 32,
    msg_directory_damaged_33 = 33,
    msg_directory_damaged_34 = 34,
    msg_directory_damaged_35 = 35,
    msg_no_memory_36 = 36,
    msg_fat_damaged = 37,
    msg_unknown_fat_type_38 = 38,
    msg_no_memory_39 = 39,
    msg_directory_unreadable_40 = 40,
    msg_no_memory_41 = 41,
    msg_duplicate_name = 42,
    msg_root_full = 43,
    msg_no_memory_44 = 44,
    msg_drive_full = 45,
    msg_unknown_cd_format = 46,
    msg_no_memory_47 = 47,
    msg_no_memory_48 = 48,
    msg_joliet_differs = 49,
    msg_implausible_geometry = 50,
    msg_no_direct_io = 51,
    msg_no_virtual_memory = 52,
    msg_virtual_memory_error = 53,
    msg_too_many_pages = 54,
};

// printf-style template of message n (0 to 54).
const char* lib_message_text(int n);

// Prints message n with its placeholders filled.
void lib_message(int n, ...);

// What keeps changed sectors back above this layer (the sector cache, which
// installs it when it starts): the fatal door, the lock and the unlock
// reach it through this one record. Before it is installed nothing is kept
// back, and there is nothing to write.
struct WriteBackHook {
    // Writes back and empties everything kept; 1 when this or an earlier
    // write-back of the run failed, else 0.
    int (*write_back_all)() = nullptr;
    // Writes back and forgets what is kept of one drive (read afresh after).
    void (*forget_drive)(uint8_t drive) = nullptr;
};
extern WriteBackHook write_back_hook;

// The hook's calls, doing nothing (0) while it is not installed.
int write_back_all();
void forget_drive(uint8_t drive);

// The fatal path: prints message n, writes the sector cache back and empties
// it (write_back_all), ends the program with exit code 1. The lock stays
// held.
[[noreturn]] void lib_fatal(int n, ...);

// The fatal door for a failure whose message is already printed (a read
// error reports itself): writes back what is kept (write_back_all) and ends
// the program with exit code 1. Every fatal path with the write-back ends
// here.
[[noreturn]] void lib_end_reported();

// The fatal path without the write-back (refused lock, refused direct
// access, unreadable CD-ROM descriptors, cache start-up failures).
[[noreturn]] void lib_fatal_no_flush(int n, ...);
// The same for a failure whose message is already printed (a code page
// without tables, before anything is kept).
[[noreturn]] void lib_end_reported_no_flush();
