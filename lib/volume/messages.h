// The library's numbered message catalogue (0 to 54) and the one door
// through which a library routine ends the program on a fatal error.
//
// Texts are stored as code-page bytes (the umlauts as code pages 437 and
// 850 encode them: \x84 a-umlaut, \x94 o-umlaut, \x81 u-umlaut, \x9A
// U-umlaut, \xE1 sharp s); the console turns them into what the host shows.
#pragma once

#include <cstdint>

constexpr int lib_message_count = 55;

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
