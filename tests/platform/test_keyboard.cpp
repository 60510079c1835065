// Keyboard of the host stand-in: bytes from a pipe, and an ended input that
// answers N and never makes a program wait. Each case runs in a child
// process with its own standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

#define CHECK_OR_FAIL(cond)                              \
    do {                                                 \
        if (!(cond)) {                                   \
            std::fprintf(stderr, "failed: %s\n", #cond); \
            std::fflush(stderr);                         \
            _exit(1);                                    \
        }                                                \
    } while (0)

void stdin_from_null() {
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
    close(fd);
}

// Standard input from a pipe holding text; the writing end stays open when
// keep_open, so that the input has not ended but holds nothing more.
void stdin_from_pipe(const std::string& text, bool keep_open) {
    int p[2];
    if (pipe(p) != 0) _exit(2);
    if (write(p[1], text.data(), text.size()) != ssize_t(text.size())) _exit(2);
    if (!keep_open) close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
}

TEST(PlatformKeyboard, EndedInputAnswersNAndNeverWaits) {
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    auto ended = [] {
        stdin_from_null();
        CHECK_OR_FAIL(!kbd_key_waiting());
        CHECK_OR_FAIL(kbd_read_key(false) == 'N');
        CHECK_OR_FAIL(kbd_read_line() == "N");
        CHECK_OR_FAIL(!kbd_key_waiting());
        CHECK_OR_FAIL(kbd_read_key(false) == 'N');
        std::exit(0);
    };
    EXPECT_EXIT(ended(), testing::ExitedWithCode(0), "");
}

TEST(PlatformKeyboard, PipedBytesAreKeysAndLines) {
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    auto piped = [] {
        stdin_from_pipe("jx\r\nsecond line that is long\nlast", false);
        CHECK_OR_FAIL(kbd_key_waiting());
        CHECK_OR_FAIL(kbd_key_waiting());  // polling again keeps the key
        CHECK_OR_FAIL(kbd_read_key(false) == 'j');
        CHECK_OR_FAIL(kbd_read_line() == "x");
        CHECK_OR_FAIL(kbd_read_line(6) == "second");
        CHECK_OR_FAIL(kbd_read_line() == "last");  // a last line without its end
        CHECK_OR_FAIL(!kbd_key_waiting());
        CHECK_OR_FAIL(kbd_read_line() == "N");
        std::exit(0);
    };
    EXPECT_EXIT(piped(), testing::ExitedWithCode(0), "");
}

TEST(PlatformKeyboard, EchoedKeyIsPrintedAndAnEmptyOpenPipeIsNoKey) {
    auto echo = [] {
        stdin_from_pipe("nj", true);
        int out[2];
        if (pipe(out) != 0) _exit(2);
        int saved = dup(1);
        dup2(out[1], 1);
        CHECK_OR_FAIL(kbd_read_key(true) == 'n');
        CHECK_OR_FAIL(kbd_read_key(false) == 'j');
        con_flush();
        dup2(saved, 1);
        close(out[1]);
        char buf[8] = {};
        CHECK_OR_FAIL(read(out[0], buf, sizeof buf) == 1 && buf[0] == 'n');
        CHECK_OR_FAIL(!kbd_key_waiting());  // nothing waiting, and no wait for it
        std::exit(0);
    };
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "raw"}});
    EXPECT_EXIT(echo(), testing::ExitedWithCode(0), "");
}

TEST(PlatformKeyboard, Utf8LinesAreTakenIntoTheCodePage) {
    wt::ScopedEnv env(Env{{"WENDEL_CONSOLE", "utf8"}, {"WENDEL_CODEPAGE", "850"}});
    auto utf8 = [] {
        stdin_from_pipe("J\xC3\xA4\xE2\x82\xAC\n\xC3\xBC", false);
        CHECK_OR_FAIL(kbd_read_line() == "J\x84?");
        CHECK_OR_FAIL(kbd_read_key(false) == 0x81);
        std::exit(0);
    };
    EXPECT_EXIT(utf8(), testing::ExitedWithCode(0), "");
}

}  // namespace
