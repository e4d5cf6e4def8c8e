#!/bin/sh
# Builds and runs the knowledge-hint benchmarks against a private MariaDB server (started here, stopped at
# the end) with a 10,000-entry knowledge table.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_SHELL=OFF -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target bench_knowledge_bench >/dev/null
dir="$(mktemp -d)"
trap 'tests/kb/kb_server.sh stop "$dir/server"; rm -rf "$dir"' EXIT
tests/kb/kb_server.sh start "$dir/server" >/dev/null
VELMORA_KB_SERVER="$dir/server/server.env" "$BUILD/bench/bench_knowledge_bench"
