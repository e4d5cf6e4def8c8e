#!/usr/bin/env bash
# Builds the app and the floor program, then prints the shell benchmarks (on Xvfb when no display is set).
# Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VELMORA_BUILD_DIR:-build}"
tools/build.sh >/dev/null
cmake --build "$build_dir" --target velmora_bench_floor fake_sni_watcher >/dev/null
export VELMORA_BIN="$PWD/$build_dir/velmora"
export VELMORA_BENCH_FLOOR="$PWD/$build_dir/bench/shell/velmora_bench_floor"
export VELMORA_FAKE_SNI="$PWD/$build_dir/tests/e2e/fake_sni_watcher"
export VELMORA_E2E_ARTIFACTS="$PWD/bench/out"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench/shell_bench.mjs
fi
exec node bench/shell_bench.mjs
