#!/bin/sh
# Builds and runs the JSON reading benchmark (Release). Arguments go to the program (--quick: without the
# several seconds of the former object type at 60,000 keys).
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_SHELL=OFF -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target bench_json_read >/dev/null
"$BUILD/bench/bench_json_read" "$@"
