#!/usr/bin/env bash
# The sanitizer run: the native code built with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# folder (build-asan), then the unit tests and the end-to-end scenarios under it. Any report fails the run.
# VELMORA_ASAN_E2E names the scenario files (default: all of tests/e2e); VELMORA_FUZZ_CALLS_ASAN the calls of
# the dispatcher fuzz test here (the plain run makes the full number).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build_dir="${VELMORA_ASAN_BUILD_DIR:-build-asan}"
VELMORA_BUILD_DIR="$build_dir" VELMORA_CMAKE_ARGS="-DVELMORA_SANITIZE=ON" tools/build.sh

supp="$(pwd)/tools/sanitizers"
# halt_on_error: a report ends the process, so the test that caused it fails. LeakSanitizer runs where the
# process ends normally (the unit tests); the app ends with _exit and is checked for memory errors only.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export VELMORA_FUZZ_CALLS="${VELMORA_FUZZ_CALLS_ASAN:-20000}"

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4
# No X server here: the end-to-end runner starts one per scenario when DISPLAY is unset.

status=0
echo "== Sanitizer: Unit-Tests"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$jobs" -LE e2e || status=1
echo "== Sanitizer: End-to-End-Tests"
if [ -n "${VELMORA_ASAN_E2E:-}" ]; then
  regex="^e2e_(${VELMORA_ASAN_E2E// /|})\$"
else
  regex="^e2e_"
fi
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -R "$regex" || status=1
[ "$status" -ne 0 ] && echo "Sanitizer-Lauf fehlgeschlagen" >&2
exit "$status"
