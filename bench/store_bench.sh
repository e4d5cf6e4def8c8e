#!/bin/sh
# Builds and runs the store benchmarks. Optional argument: the directory for the scratch database
# (default /dev/shm, so the figures show the store's own cost rather than the disk's fsync time).
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_SHELL=OFF -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target bench_store_bench >/dev/null
"$BUILD/bench/bench_store_bench" "$@"
