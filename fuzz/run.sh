#!/bin/bash
# Runs a fuzz target (or all three at once) for a given time.
#
#   fuzz/run.sh [--build-dir DIR] [--jobs N] TARGET|all SECONDS [libFuzzer options...]
#
# TARGET is fat_read, cd_read or fat_write. The build directory (default
# build-fuzz) is configured and built with clang++ when needed, the seed
# corpora are made there once (fuzz/make_corpus.sh), and each target keeps
# its growing corpus in DIR/corpus/TARGET and what it finds in
# DIR/findings/TARGET/ (crash-*, leak-*, timeout-*, oom-*). With --jobs N
# a target runs N worker processes and goes on after a finding. The exit
# code is 1 when a finding was made during this run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
jobs=1
build_first=1
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --no-build) build_first=0; shift ;;  # the build's own fuzz target
        *) break ;;
    esac
done
target=${1:?usage: run.sh [--build-dir DIR] [--jobs N] TARGET|all SECONDS [options]}
seconds=${2:?usage: run.sh [--build-dir DIR] [--jobs N] TARGET|all SECONDS [options]}
shift 2

if [ $build_first = 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" > /dev/null
    fi
    cmake --build "$build" -j"$(nproc)" > /dev/null
fi
if [ ! -d "$build/seeds" ]; then
    "$root/fuzz/make_corpus.sh" "$build/seeds.tmp" > /dev/null
    mv "$build/seeds.tmp" "$build/seeds"
fi

run_one() {
    local t=$1 corpus=$build/corpus/$1 found=$build/findings/$1
    shift
    mkdir -p "$corpus" "$found"
    local before after
    before=$(ls "$found" | wc -l)
    local extra=()
    if [ "$jobs" -gt 1 ]; then
        extra=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
    set +e
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$found/" "${extra[@]}" "$@" "$corpus" "$build/seeds/$t" \
        > "$build/fuzz_$t.log" 2>&1
    local rc=$?
    set -e
    after=$(ls "$found" | wc -l)
    local execs
    # Single process: its final statistics; workers: the last progress line.
    execs=$( (grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log" || true) | awk '{s += $2} END {print s + 0}')
    if [ "$execs" -eq 0 ]; then
        execs=$( (grep -o '^#[0-9]*' "$build/fuzz_$t.log" || true) | tail -1 | tr -d '#')
    fi
    if [ "$after" -gt "$before" ] || { [ "$jobs" -eq 1 ] && [ "$rc" -ne 0 ]; }; then
        echo "fuzz $t: FINDINGS after ${seconds}s ($execs inputs), see $found and $build/fuzz_$t.log"
        grep -m3 -E 'ERROR|finding:|SUMMARY' "$build/fuzz_$t.log" || true
        return 1
    fi
    echo "fuzz $t: ${seconds}s, $execs inputs, no finding"
}

if [ "$target" = all ]; then
    status=0
    pids=()
    for t in fat_read cd_read fat_write; do
        run_one "$t" "$@" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    exit $status
fi
case $target in
    fat_read | cd_read | fat_write) run_one "$target" "$@" ;;
    *) echo "unknown target $target (fat_read, cd_read, fat_write, all)" >&2; exit 2 ;;
esac
