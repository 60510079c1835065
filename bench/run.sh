#!/bin/sh
# One command for the whole benchmark: installs what is missing, builds the
# programs in release mode and runs every scenario against mtools.
#   bench/run.sh [--runs N] [--only 1,3] [--dir /dev/shm/wendel-bench]
# The scale checks (a directory of 65,536 entries, a 32 GiB volume, a file
# of 4 GiB - 1 byte) instead:
#   bench/run.sh --scale [--only dir,volume,file] [--dir DIR]
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh hyperfine time python3
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
if [ "$1" = "--scale" ]; then
    shift
    exec python3 bench/scale.py --bin build-bench/bin "$@"
fi
exec python3 bench/bench.py --bin build-bench/bin "$@"
