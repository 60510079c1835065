#!/bin/sh
# The long form of the robustness tests: model-based sequences of eight seeds
# and 800 steps on each FAT type, every allocation failure of every program
# and every out-of-memory site with its message, the power cuts, the
# two-process runs and 400 damaged images of each FAT type. Builds first.
# Arguments go to the test binary (for example
# --gtest_filter='*Model.Fat16*'). WENDEL_MODEL_STEPS and WENDEL_MODEL_SEED
# choose other sequence lengths and one seed.
set -e
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
WENDEL_SOAK=1 WENDELRC=/dev/null WENDEL_VM_COPIES=1 exec "$build/bin/test_programs" \
    --gtest_filter='*Model.*:PowerCut.*:WriteOrder.*:Faults.*:OomSites.*:Concurrency.*:Damaged.*' "$@"
