#!/usr/bin/env bash
# Builds the app, then prints the update download benchmarks: the download alone without a window, then
# through the open dialog of the real app (on Xvfb when no display is set). Not part of the tests.
# VELMORA_BENCH_MB (200) and VELMORA_BENCH_RUNS (5) change the size and the number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VELMORA_BUILD_DIR:-build}"
tools/build.sh >/dev/null 2>&1
cmake --build "$build_dir" --target fake_sni_watcher bench_update_download >/dev/null
"$build_dir/bench/bench_update_download" "${VELMORA_BENCH_MB:-200}" "${VELMORA_BENCH_RUNS:-5}"
export VELMORA_BIN="$PWD/$build_dir/velmora"
export VELMORA_FAKE_SNI="$PWD/$build_dir/tests/e2e/fake_sni_watcher"
export VELMORA_E2E_ARTIFACTS="$PWD/bench/out"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench/update_bench.mjs
fi
exec node bench/update_bench.mjs
