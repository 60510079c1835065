#!/bin/sh
# One command for the whole benchmark: installs what is missing, builds the
# programs in release mode and runs every scenario against mtools.
#   bench/run.sh [--runs N] [--only 1,3] [--dir /dev/shm/wendel-bench]
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh hyperfine time python3
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWENDEL_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
exec python3 bench/bench.py --bin build-bench/bin "$@"
