#!/bin/sh
# Builds everything and runs the whole test suite (the README's test command):
# the normal build in build/, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, and, where clang++ with
# libFuzzer is at hand, each fuzz target for a short smoke run.
#
#   tools/test.sh                 all three
#   tools/test.sh --normal        the normal suite only
#   tools/test.sh --sanitize      the sanitizer suite only
#   tools/test.sh --fuzz          the fuzz smoke runs only
#
# WENDEL_FUZZ_SECONDS sets the length of each smoke run (default 60; 0 skips
# them).
set -e
cd "$(dirname "$0")/.."

normal=1 sanitize=1 fuzz=1
case "${1:-}" in
    "") ;;
    --normal) sanitize=0 fuzz=0 ;;
    --sanitize) normal=0 fuzz=0 ;;
    --fuzz) normal=0 sanitize=0 ;;
    *) echo "usage: tools/test.sh [--normal | --sanitize | --fuzz]" >&2; exit 2 ;;
esac
fuzz_seconds=${WENDEL_FUZZ_SECONDS:-60}
[ "$fuzz_seconds" -gt 0 ] || fuzz=0
jobs=$(nproc)

tools/install-deps.sh

if [ $normal = 1 ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"
fi

if [ $sanitize = 1 ]; then
    # Every report ends the test that caused it (no recovery); leaks are
    # reported when a test's process ends.
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWENDEL_SANITIZE=ON -DBUILD_TESTING=ON
    cmake --build build-asan -j"$jobs"
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi

if [ $fuzz = 1 ]; then
    # clang++ and its libFuzzer runtime, where the package source has them.
    tools/install-deps.sh clang libclang-rt-dev > /dev/null 2>&1 || true
    if printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /tmp/wendel-fuzz-probe.$$ - > /dev/null 2>&1; then
        rm -f /tmp/wendel-fuzz-probe.$$
        fuzz/run.sh all "$fuzz_seconds"
    else
        echo "fuzz smoke runs skipped: no clang++ with libFuzzer"
    fi
fi
