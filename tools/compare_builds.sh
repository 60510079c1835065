#!/bin/sh
# Builds a reference commit and a new one (HEAD unless named; both in
# release mode, apart from any other build) and compares what their programs leave on
# the benchmark's scenarios: standard output, exit code and the image bytes
# (bench/same_results.py). A change that is meant to keep the behaviour must
# report "same" everywhere.
#   tools/compare_builds.sh REF [NEW] [--dir /dev/shm/wendel-bench] [--only 1,5]
set -e
cd "$(dirname "$0")/.."
ref=${1:?usage: tools/compare_builds.sh REF [NEW] [--dir DIR] [--only N,M]}
shift
new=HEAD
case "$1" in
    ""|--*) ;;
    *) new=$1; shift ;;
esac
dir=/dev/shm/wendel-bench
only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift 2 ;;
        --only) only="--only $2"; shift 2 ;;
        *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done
builds="$dir/builds"
for side in ref new; do
    if [ $side = ref ]; then commit=$ref; else commit=$new; fi
    # Fresh directories: git archive gives every file its commit's time, so
    # objects left from another commit could look newer than the sources.
    rm -rf "$builds/$side-src" "$builds/$side"
    mkdir -p "$builds/$side-src"
    git archive "$commit" | tar -x -C "$builds/$side-src"
    cmake -S "$builds/$side-src" -B "$builds/$side" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$builds/$side" -j8 >/dev/null
done
python3 bench/bench.py --bin "$builds/new/bin" --dir "$dir" --fixtures-only
# shellcheck disable=SC2086
exec python3 bench/same_results.py --ref "$builds/ref/bin" --new "$builds/new/bin" --dir "$dir" $only
