// Console, keyboard and program frame of the host stand-in: code-page bytes
// shown as UTF-8 (or passed raw), arguments taken from UTF-8, keys and
// lines from standard input that never wait on an ended input.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host.h"

using namespace host;

namespace {

// What a DOS screen draws for the control bytes 0x00 to 0x1F and 0x7F.
constexpr uint16_t control_glyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr uint16_t glyph_7f = 0x2302;

// What each code-page byte looks like on the screen: at most three bytes
// of UTF-8.
struct Glyph {
    char bytes[3];
    uint8_t length;
    bool plain;  // the byte itself
};

struct ConsoleTables {
    bool built = false;
    uint16_t code_page = 0;
    bool printable_ascii_plain = false;  // 0x20 to 0x7E are all plain
    Glyph utf8[256];
};

ConsoleTables tables;
CodePageLookup handed_code_pages = nullptr;

void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void build_tables() {
    if (tables.built && tables.code_page == settings.code_page) return;
    const uint16_t* table = console_unicode_table();
    tables.built = true;
    tables.code_page = settings.code_page;
    for (unsigned b = 0; b < 256; ++b) {
        uint32_t c = table ? table[b] : (b < 0x80 ? b : 0xFFFD);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            c = control_glyphs[b];
        else if (b == 0x7F)
            c = glyph_7f;
        else if (b >= 0x80 && (c < 0x20 || (c >= 0x7F && c < 0xA0)))
            c = 0xFFFD;  // never a control sequence from a table gap
        std::string glyph;
        put_utf8(glyph, c);
        Glyph& g = tables.utf8[b];
        g.length = static_cast<uint8_t>(glyph.size());
        std::memcpy(g.bytes, glyph.data(), glyph.size());
        g.plain = glyph.size() == 1 && static_cast<unsigned char>(glyph[0]) == b;
    }
    tables.printable_ascii_plain = true;
    for (unsigned b = 0x20; b < 0x7F; ++b) tables.printable_ascii_plain &= tables.utf8[b].plain;
}

}  // namespace

void con_use_code_page_tables(CodePageLookup find_code_page) {
    handed_code_pages = find_code_page;
    reset_console();
}

const CodePageTables* host::code_page_tables(uint16_t code_page) {
    return handed_code_pages ? handed_code_pages(code_page) : nullptr;
}

namespace {

// The hint on a current directory that does not resolve is given once.
bool current_directory_hinted = false;

}  // namespace

const uint16_t* host::console_unicode_table() {
    const CodePageTables* t = code_page_tables(settings.code_page);
    if (!t) t = code_page_tables(437);
    return t ? t->unicode : nullptr;
}

void host::reset_console() {
    current_directory_hinted = false;
    tables = ConsoleTables();
}

bool host::utf8_to_code_page(const std::string& in, std::string& out, uint32_t& bad) {
    const uint16_t* table = console_unicode_table();
    out.clear();
    for (size_t i = 0; i < in.size();) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b, len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, len = 4;
        } else {
            bad = 0xFFFD;
            return false;
        }
        if (i + len > in.size()) {
            bad = 0xFFFD;
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            unsigned char cb = static_cast<unsigned char>(in[i + k]);
            if ((cb & 0xC0) != 0x80) {
                bad = 0xFFFD;
                return false;
            }
            c = c << 6 | (cb & 0x3F);
        }
        i += len;
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        int found = -1;
        if (table && c <= 0xFFFF)
            for (unsigned k = 0x80; k < 256; ++k)
                if (table[k] == c) {
                    found = int(k);
                    break;
                }
        if (found < 0) {
            bad = c;
            return false;
        }
        out += char(found);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Console

namespace {

// Where the run of bytes from `at` on ends that show as themselves.
std::size_t plain_run_end(const char* bytes, std::size_t at, std::size_t n) {
    if (tables.printable_ascii_plain) {
        // Eight bytes at a time while they all lie in 0x20 to 0x7E.
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        while (n - at >= 8) {
            uint64_t w;
            std::memcpy(&w, bytes + at, 8);
            const uint64_t is_7f = w ^ (0x7F * ones);
            if ((w & highs) || ((w - 0x20 * ones) & highs) || ((is_7f - ones) & ~is_7f & highs)) break;
            at += 8;
        }
    }
    while (at < n && tables.utf8[static_cast<unsigned char>(bytes[at])].plain) ++at;
    return at;
}

}  // namespace

namespace {

// The last byte written to standard output (a line feed before the first).
char last_output_byte = '\n';

void write_text(std::FILE* stream, const char* bytes, std::size_t n) {
    if (!settings.console_utf8) {
        std::fwrite(bytes, 1, n, stream);
        return;
    }
    build_tables();
    char out[1024];
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Most of a line is plain ASCII, which goes out as it is.
        const std::size_t plain = plain_run_end(bytes, i, n);
        if (plain > i) {
            if (used + (plain - i) > sizeof out) {
                std::fwrite(out, 1, used, stream);
                used = 0;
            }
            if (plain - i > sizeof out) {
                std::fwrite(bytes + i, 1, plain - i, stream);
            } else {
                std::memcpy(out + used, bytes + i, plain - i);
                used += plain - i;
            }
            i = plain;
            if (i == n) break;
        }
        if (used > sizeof out - 3) {
            std::fwrite(out, 1, used, stream);
            used = 0;
        }
        const Glyph& g = tables.utf8[static_cast<unsigned char>(bytes[i])];
        out[used] = g.bytes[0];
        out[used + 1] = g.bytes[1];
        out[used + 2] = g.bytes[2];
        used += g.length;
    }
    std::fwrite(out, 1, used, stream);
}

}  // namespace

void con_write(const char* bytes, std::size_t n) {
    if (n == 0) return;
    last_output_byte = bytes[n - 1];
    write_text(stdout, bytes, n);
}

void con_error_line(const char* text) {
    // After what standard output holds so far, as a DOS screen shows it.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program_invocation_short_name);
    write_text(stderr, text, std::strlen(text));
    std::fputc('\n', stderr);
}

void con_puts(const char* s) { con_write(s, std::strlen(s)); }

void con_printf(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        con_write(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    con_write(big.data(), size_t(n));
}

void con_flush() { std::fflush(stdout); }

void platform_hint_current_directory(uint8_t drive0) {
    if (current_directory_hinted || drive0 >= 26) return;
    // The root is always there, and a resolution that ran out of memory
    // says nothing of the directory.
    if (settings.cwd[drive0].empty()) return;
    if (settings.fail_alloc && far_allocations >= settings.fail_alloc) return;
    current_directory_hinted = true;
    const char letter = char('A' + drive0);
    platform_hint(std::string("the current directory of drive ") + letter + ": (WENDEL_CWD_" + letter + "=\\" +
                  settings.cwd[drive0] +
                  ") is no directory there; DOS holds it in 8.3 names, for example \\LANGEN~1\\SUB");
}

namespace {

// Code-page text as the console shows it.
std::string shown_text(const std::string& text) {
    if (!settings.console_utf8) return text;
    build_tables();
    std::string shown;
    for (unsigned char c : text) {
        const Glyph& g = tables.utf8[c];
        shown.append(g.bytes, g.length);
    }
    return shown;
}

struct Progress {
    uint64_t started = 0;   // ms
    bool terminal = false;  // standard error is one (looked at per file)
    bool shown = false;
};
Progress progress;

uint64_t host_milliseconds() {
    if (progress_clock_hook) return progress_clock_hook();
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

}  // namespace

uint64_t (*progress_clock_hook)() = nullptr;

void platform_progress(const char* name, uint64_t done, uint64_t total) {
    if (done == 0) {
        platform_progress_end();
        progress.started = host_milliseconds();
        progress.terminal = ::isatty(STDERR_FILENO) != 0;
        return;
    }
    if (!progress.terminal || host_milliseconds() - progress.started < 1000) return;
    if (!progress.shown) con_flush();
    progress.shown = true;
    const unsigned percent = total ? unsigned(done * 100 / total) : 100;
    std::fprintf(stderr, "\r%s: %3u%% (%llu of %llu KiB)\x1b[K", shown_text(name).c_str(), percent,
                 (unsigned long long)(done / 1024), (unsigned long long)(total / 1024));
    std::fflush(stderr);
}

void platform_progress_end() {
    if (progress.shown) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }
    progress.shown = false;
    progress.terminal = false;
}

void platform_hint(const std::string& text) {
    con_flush();
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, shown_text(text).c_str());
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Program frame

std::vector<std::string> platform_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (settings.console_utf8) {
            std::string bytes;
            uint32_t bad = 0;
            if (!utf8_to_code_page(a, bytes, bad)) {
                char msg[160];
                if (bad == 0xFFFD)
                    std::snprintf(msg, sizeof msg, "argument %d is not valid UTF-8", i);
                else
                    std::snprintf(msg, sizeof msg, "argument %d: character U+%04X cannot be written in code page %u", i,
                                  unsigned(bad), unsigned(settings.code_page));
                refuse(std::string(msg) + ": '" + a + "'");
            }
            a = bytes;
        }
        args.push_back(a);
    }
    return args;
}

int run_dos_program(int argc, char** argv, int (*body)(const std::vector<std::string>& args)) {
    // Output to a file or a pipe leaves in large writes (a listing is
    // thousands of lines); a terminal keeps its line buffering. Every wait
    // for a key and every end of the run flushes it.
    static char output_buffer[65536];
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    platform_init();
    std::vector<std::string> args = platform_arguments(argc, argv);
    int code;
    try {
        code = body(args);
    } catch (const DosExit& e) {
        code = e.code;
    }
    // A file of a host folder still being written is given up: its
    // temporary file goes.
    host::close_folders();
    // A message left without its line end ("Zu wenig Parameter!") would
    // stand in front of the shell's prompt; a terminal gets the line ended.
    // Files and pipes get the bytes as printed.
    if (last_output_byte != '\n' && ::isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
    last_output_byte = '\n';
    con_flush();
    return code;
}

void dos_exit(int code) {
    con_flush();
    throw DosExit{code};
}

// ---------------------------------------------------------------------------
// Keyboard

namespace {

struct KeyboardState {
    bool ended = false;
    int pending = -1;  // a byte taken by the key-waiting poll
};

KeyboardState kbd;

struct termios saved_termios;
volatile sig_atomic_t raw_active = 0;

void restore_terminal() {
    if (raw_active) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        raw_active = 0;
    }
}

void on_signal(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Single keys on a terminal: no line discipline, no echo (the echo, when
// asked for, is printed like any output). vmin 0 makes a poll.
bool enter_raw(unsigned vmin) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_termios) != 0) return false;
    struct termios t = saved_termios;
    t.c_lflag &= tcflag_t(~(ICANON | ECHO));
    t.c_cc[VMIN] = cc_t(vmin);
    t.c_cc[VTIME] = 0;
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    ::signal(SIGHUP, on_signal);
    raw_active = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        raw_active = 0;
        return false;
    }
    return true;
}

void leave_raw() {
    restore_terminal();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

// One byte of standard input, blocking; -1 once the input has ended.
int read_byte() {
    if (kbd.pending >= 0) {
        int b = kbd.pending;
        kbd.pending = -1;
        return b;
    }
    if (kbd.ended) return -1;
    for (;;) {
        unsigned char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p {
                STDIN_FILENO, POLLIN, 0
            };
            ::poll(&p, 1, -1);
            continue;
        }
        kbd.ended = true;
        return -1;
    }
}

// A character typed on a UTF-8 terminal: the rest of its sequence, as the
// code-page byte ('?' when the code page lacks it).
uint8_t complete_utf8(uint8_t lead) {
    if (!settings.console_utf8 || lead < 0xC0) return lead;
    size_t len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    std::string seq(1, char(lead));
    while (seq.size() < len) {
        int b = read_byte();
        if (b < 0) break;
        seq += char(b);
    }
    std::string out;
    uint32_t bad;
    return utf8_to_code_page(seq, out, bad) && out.size() == 1 ? uint8_t(out[0]) : uint8_t('?');
}

}  // namespace

bool kbd_key_waiting() {
    if (kbd.pending >= 0) return true;
    if (kbd.ended) return false;
    con_flush();
    if (enter_raw(0)) {
        unsigned char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        leave_raw();
        if (n == 1) kbd.pending = c;
        return n == 1;
    }
    struct pollfd p {
        STDIN_FILENO, POLLIN, 0
    };
    int r = ::poll(&p, 1, 0);
    if (r < 0) return false;
    if (r == 0) return false;
    if (p.revents & POLLNVAL) {
        kbd.ended = true;
        return false;
    }
    // Readable or hung up: a byte, or the end of the input.
    int b = read_byte();
    if (b < 0) return false;
    kbd.pending = b;
    return true;
}

uint8_t kbd_read_key(bool echo) {
    con_flush();
    // On a terminal the whole key, with the rest of a UTF-8 sequence, is
    // read without the line discipline, which would wait for a line end.
    bool raw = !kbd.ended && enter_raw(1);
    int b = read_byte();
    if (b >= 0) b = complete_utf8(uint8_t(b));
    if (raw) leave_raw();
    // An ended input answers "no": a question gets N, a page pause goes on.
    uint8_t key = b < 0 ? uint8_t('N') : uint8_t(b);
    if (echo) {
        char c = char(key);
        con_write(&c, 1);
        con_flush();
    }
    return key;
}

std::string kbd_read_line(std::size_t max) {
    con_flush();
    std::string raw;
    int b = read_byte();
    if (b < 0) return "N";
    while (b >= 0 && b != '\n') {
        if (raw.size() < 4 * max + 4) raw += char(b);
        b = read_byte();
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = raw;
    if (settings.console_utf8) {
        // Character by character, so that one the code page lacks becomes '?'.
        line.clear();
        for (size_t i = 0; i < raw.size();) {
            unsigned char lead = static_cast<unsigned char>(raw[i]);
            size_t len = lead < 0xC0 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
            std::string out;
            uint32_t bad;
            if (utf8_to_code_page(raw.substr(i, len), out, bad) && out.size() == 1)
                line += out;
            else
                line += '?';
            i += len;
        }
    }
    if (line.size() > max) line.resize(max);
    return line;
}
