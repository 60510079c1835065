// Helpers of the damaged-volume tests: a seeded random source that is the
// same on every host, and the run of many damaged variants of one healthy
// image side by side, with a tally of how each program run ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robust_support.h"

namespace dmg {

// xorshift32: the same sequence from a seed on every host and library.
struct Rng {
    uint32_t x;
    explicit Rng(uint32_t seed) : x(seed * 2654435761u ^ 0x9E3779B9u) {
        if (x == 0) x = 1;
        for (int i = 0; i < 8; ++i) next();
    }
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    uint32_t below(std::size_t n) { return n ? uint32_t(next() % n) : 0; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }
};

inline void set_le(std::string& b, std::size_t at, int n, uint32_t v) {
    for (int i = 0; i < n; ++i, v >>= 8) b[at + i] = char(v & 0xFF);
}

inline std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%X", v);
    return s;
}

// Flips one to eight bytes, each somewhere in one of the ranges (start,
// length) of the image's metadata, and says which in `what`.
inline void flip_bytes(std::string& bytes, std::string& what,
                       const std::vector<std::pair<std::size_t, std::size_t>>& ranges, Rng& rng) {
    const uint32_t n = 1 + rng.below(8);
    for (uint32_t k = 0; k < n; ++k) {
        const auto& [start, length] = rng.pick(ranges);
        const std::size_t at = start + rng.below(length);
        const uint8_t old = uint8_t(bytes[at]);
        bytes[at] = char(old ^ (1 + rng.below(255)));
        what += "byte " + hex(uint32_t(at)) + " " + hex(old) + " -> " + hex(uint8_t(bytes[at])) + "; ";
    }
}

struct Tally {
    std::mutex lock;
    std::size_t runs = 0, ok = 0, refused = 0;
    std::vector<std::string> failures;

    void count(int exit_code) {
        std::lock_guard<std::mutex> g(lock);
        ++runs;
        if (exit_code == 0) ++ok;
        if (exit_code == 1) ++refused;
    }
    void fail(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        failures.push_back(what);
    }
};

// Runs variant(i, tally) for the variants 0 to 39 (0 to 399 with
// WENDEL_SOAK=1; only N with WENDEL_DAMAGED_VARIANT=N) on half the cores,
// then prints the tally under the label and fails the test once for every
// failure the variants recorded.
inline void run_variants(const std::string& label, const std::function<void(int, Tally&)>& variant) {
    int variants = rb::soak() ? 400 : 40, first = 0;
    if (const char* only = std::getenv("WENDEL_DAMAGED_VARIANT")) {
        first = std::atoi(only);
        variants = first + 1;
    }
    Tally tally;
    std::atomic<int> next{first};
    auto worker = [&] {
        for (int i; (i = next++) < variants;) variant(i, tally);
    };
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < workers; ++k) pool.emplace_back(worker);
    for (auto& th : pool) th.join();

    std::printf("%s: %d damaged images, %zu runs: %zu ended with 0, %zu with 1, %zu failed\n", label.c_str(),
                variants - first, tally.runs, tally.ok, tally.refused, tally.failures.size());
    for (const std::string& f : tally.failures) ADD_FAILURE() << f;
}

// What is wrong with how a run on a damaged image ended: past the time
// limit, by a signal, silent, or with words on standard error.
inline std::string ending_faults(const wt::CommandResult& r, int time_limit) {
    std::string bad;
    if (r.exit_code == rb::timed_out_status || r.exit_code == rb::power_cut_status)
        bad += "did not end within " + std::to_string(time_limit) + " s (status " + std::to_string(r.exit_code) + ")\n";
    else if (r.exit_code != 0 && r.exit_code != 1)
        bad += "ended with status " + std::to_string(r.exit_code) + " (a signal?)\n";
    if (r.out.empty()) bad += "printed nothing\n";
    // The lines a refused boot sector gives, naming the reasons after
    // message 50 ("sirvan: ..."), are no fault.
    static const std::regex reason_lines("([a-z]+: [^\n]*\n)+");
    const bool refusal_reason =
        r.out.find("DPB unglaubw\x81rdig!(50)\n") != std::string::npos && std::regex_match(r.err, reason_lines);
    if (!r.err.empty() && !refusal_reason) bad += "wrote to standard error\n";
    return bad;
}

// What is wrong with the healthy copy target D: after such a run: its
// image file grown or shrunk, or a volume that fsck.fat -n finds unclean.
inline std::string target_faults(const std::string& target, std::size_t size) {
    std::string bad;
    if (std::filesystem::file_size(target) != size) bad += "changed the size of the target image file\n";
    std::string report;
    if (!wt::fsck_clean(target, &report)) bad += "left the target D: unclean:\n" + report;
    return bad;
}

}  // namespace dmg
