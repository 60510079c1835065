// Console and program frame of the host stand-in: code-page bytes shown as
// UTF-8 with visible symbols for control bytes, raw bytes passed unchanged,
// arguments taken from UTF-8 and refused when the code page lacks them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

// Captures what con_write puts on standard output for these bytes. The length goes along with the
// pointer, so a zero byte inside the string is written like the others.
std::string shown(const std::string& bytes) {
    testing::internal::CaptureStdout();
    con_write(bytes.data(), bytes.size());
    // Flushed while the capture still runs, so bytes held back by the console land in this result
    // and not in a later one.
    con_flush();
    return testing::internal::GetCapturedStdout();
}

TEST(PlatformConsole, Utf8ModeShowsCodePageBytesAndControlSymbols) {
    struct Case {
        const char* code_page;
        std::string bytes;
        std::string utf8;
    };
    // Octal escapes stand before a letter that is itself a hex digit: "\xE1e" would be read as one
    // oversized escape, "\341e" is byte E1 and then 'e'. In code page 850, 81 becomes C3 BC and E1
    // becomes C3 9F.
    const Case cases[] = {
        {"850", "Gr\x81\341e", "Gr\xC3\xBC\xC3\237e"},
        {"850", "\xD5", "\xC4\xB1"},                                      // dotless i
        {"437", "\xD5", "\xE2\x95\x92"},                                  // box drawing in 437
        {"850", "a\tb\nc\r", "a\tb\nc\r"},                                // tab, line feed, carriage return pass
        {"850", "\x01\x02\x03", "\xE2\x98\xBA\xE2\x98\xBB\xE2\x99\xA5"},  // smileys, heart
        {"850", "\x07\x08\x1B", "\xE2\x80\xA2\xE2\x97\x98\xE2\x86\x90"},  // bullet, inverse bullet, arrow
        {"850", "\x7F", "\xE2\x8C\x82"},                                  // house
        {"850", std::string("\0", 1), " "},
        {"866", "\x80", "\xD0\x90"},  // Cyrillic A
    };
    for (const Case& c : cases) {
        wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", c.code_page}});
        EXPECT_EQ(shown(c.bytes), c.utf8) << c.code_page;
    }
    // No byte of any code page reaches the terminal as a control character.
    for (const char* cp : {"437", "850", "852", "866"}) {
        wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", cp}});
        std::string all;
        // The counter is an int, as an unsigned char would wrap at 255 and never end the loop.
        // Three of the 256 values are left out because they pass as real control characters.
        for (int b = 0; b < 256; ++b)
            if (b != '\t' && b != '\n' && b != '\r') all += char(b);
        std::string out = shown(all);
        for (size_t i = 0; i < out.size(); ++i) {
            // Compared unsigned: where char is signed, every byte from 0x80 up would be negative
            // and fail the test against 0x20.
            unsigned char c = static_cast<unsigned char>(out[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << cp << " at " << i;
            // U+0080 to U+009F are control characters too, but their UTF-8 form C2 80 to C2 9F
            // passes the check above. After a C2 the second byte must therefore be A0 or higher.
            if (c == 0xC2 && i + 1 < out.size()) {
                EXPECT_GE(static_cast<unsigned char>(out[i + 1]), 0xA0) << cp << ": C1 control";
            }
        }
    }
}

TEST(PlatformConsole, RawModePassesBytes) {
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    EXPECT_EQ(shown(all), all);
    testing::internal::CaptureStdout();
    con_printf("%s %u%c", "Laufwerk", 7u, '\x84');
    con_puts("!\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Laufwerk 7\x84!\n");
}

// Taken by value, since platform_arguments wants writable char pointers. They point into this
// copy's strings, which must stay unchanged until the call returns.
std::vector<std::string> arguments(std::vector<std::string> argv) {
    std::vector<char*> p;
    for (std::string& a : argv) p.push_back(a.data());
    return platform_arguments(int(p.size()), p.data());
}

TEST(PlatformConsole, ArgumentsComeFromUtf8IntoTheCodePage) {
    {
        wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", "850"}});
        // The program name is dropped, and the backslashes, the wildcard and the switch come
        // through unchanged.
        EXPECT_EQ(arguments({"pelkon", "C:\\Gr\xC3\xBC\xC3\237e\\*.txt", "/s"}),
                  (std::vector<std::string>{"C:\\Gr\x81\341e\\*.txt", "/s"}));
        // EXPECT_EXIT runs the call in a child process, so the exit ends only that child. The
        // message is matched as a regular expression, hence the escaped plus sign; arguments count
        // from 1 behind the program name.
        EXPECT_EXIT(arguments({"pelkon", "\xE2\x82\xACuro"}), testing::ExitedWithCode(1),
                    "argument 1: character U\\+20AC cannot be written in code page 850");
        EXPECT_EXIT(arguments({"pelkon", "a", "\xFF"}), testing::ExitedWithCode(1), "argument 2 is not valid UTF-8");
    }
    {
        wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", "437"}});
        // C4 B1 is the dotless i, which 850 has at D5 and 437 lacks.
        EXPECT_EXIT(arguments({"x", "\xC4\xB1"}), testing::ExitedWithCode(1), "code page 437");
    }
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    // The byte FF, refused above as UTF-8, passes here because raw mode converts nothing.
    EXPECT_EQ(arguments({"x", "\xFF\x84"}), (std::vector<std::string>{"\xFF\x84"}));
}

// No return follows dos_exit: control leaves through it, and run_dos_program hands the 3 back as
// its result.
int body_exits(const std::vector<std::string>& args) {
    con_puts(args.empty() ? "none" : args[0].c_str());
    dos_exit(3);
}

int body_returns(const std::vector<std::string>& args) { return int(args.size()); }

TEST(PlatformConsole, ProgramFrameCatchesTheExitDoor) {
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    char prog[] = "prog", a[] = "A:", b[] = "/x";
    char* argv[] = {prog, a, b, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_dos_program(3, argv, body_exits), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A:");
    // A second run in the same process shows that the exit above ended only the body. Two
    // arguments are left without the program name.
    EXPECT_EQ(run_dos_program(3, argv, body_returns), 2);
}

TEST(PlatformConsole, UnmappedDriveHintNamesTheSetting) {
    wt::ScopedEnv env(Env{});
    testing::internal::CaptureStderr();
    // Drives count from 0 for A: here, so 3 is D:.
    platform_hint_unmapped_drive(3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WENDEL_DRIVE_D="), std::string::npos);
}

// A long transfer shows how far it is on a terminal's standard error, once a
// second has passed, rewritten in place and wiped at its end; standard
// error that is a pipe gets nothing.
TEST(PlatformConsole, ProgressOfALongTransferOnATerminalOnly) {
    // Static, so that the lambda can read it without a capture.
    static uint64_t now = 0;
    progress_clock_hook = [] { return now; };
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", "850"}});
    const char* name = "Gro\341e Datei.bin";
    const uint64_t total = 4096 * 1024;
    auto transfer = [&](int stderr_fd) {
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(stderr_fd, STDERR_FILENO);
        // Both runs start from time zero, so the pipe run would show the same two lines if it were
        // taken for a terminal.
        now = 0;
        platform_progress(name, 0, total);
        now = 500;
        platform_progress(name, 1024 * 1024, total);  // within the first second: nothing
        now = 1500;
        platform_progress(name, 2048 * 1024, total);
        // Only 200 ms after the last line: once the first second is over, this update appears
        // without another second's wait.
        now = 1700;
        platform_progress(name, 3072 * 1024, total);
        platform_progress_end();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    };
    auto drain = [](int fd) {
        std::string got;
        char buffer[512];
        // Ends at the end of the file or at an error. The descriptor must be non-blocking, or the
        // read would wait for ever on a terminal whose other side is still open.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
        return got;
    };

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    transfer(slave);
    EXPECT_EQ(drain(master),
              "\rGro\xC3\237e Datei.bin:  50% (2048 of 4096 KiB)\x1b[K"
              "\rGro\xC3\237e Datei.bin:  75% (3072 of 4096 KiB)\x1b[K\r\x1b[K");
    ::close(slave);
    ::close(master);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    transfer(pipe_fds[1]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(drain(pipe_fds[0]), "");
    ::close(pipe_fds[0]);
    // The hook is global and would otherwise stay frozen at 1700 for later tests.
    progress_clock_hook = nullptr;
}

}  // namespace
