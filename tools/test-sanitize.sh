#!/usr/bin/env bash
# The sanitizer run (part of CI): the core, the assembly and every unit test, the dispatcher fuzz test among
# them, built with AddressSanitizer and UndefinedBehaviorSanitizer into their own folder (build-asan) and run
# there. Any report fails the run. The app itself (our code instrumented, WebKit not) runs three scenario
# files under the sanitizers: chat (the main path through bridge and store), hostile (the page boundary) and
# lifecycle (start, tray, exit); the whole suite would cost CI more time than the rest of its run.
# VELMORA_ASAN_E2E names other scenario files ("" leaves the shell and the scenarios out).
# VELMORA_FUZZ_CALLS_ASAN sets the calls of the fuzz test here (default 20,000; the plain run makes 100,000).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
. tools/node-path.sh
build_dir="${VELMORA_ASAN_BUILD_DIR:-build-asan}"
scenarios="${VELMORA_ASAN_E2E-chat hostile lifecycle}"
shell=OFF
[ -n "$scenarios" ] && shell=ON
VELMORA_BUILD_DIR="$build_dir" VELMORA_CMAKE_ARGS="-DVELMORA_SANITIZE=ON -DVELMORA_BUILD_SHELL=$shell" tools/build.sh

supp="$(pwd)/tools/sanitizers"
# halt_on_error: a report ends the process, so the test that caused it fails. LeakSanitizer runs where the
# process ends normally (the unit tests); the app ends with _exit and is checked for memory errors only.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export VELMORA_FUZZ_CALLS="${VELMORA_FUZZ_CALLS_ASAN:-20000}"

jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4

status=0
echo "== Sanitizer: Unit-Tests"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$jobs" -LE 'e2e|whole' -E '^FuzzDispatch\.' || status=1
# The fuzz test on its own, without CTest's time limit per test: its first pass (every argument of every
# command with every value of the table, 10 MB texts and deep values included) is fixed, and slow under ASan.
echo "== Sanitizer: Fuzz-Test"
"$build_dir/tests/velmora_tests" --gtest_filter='FuzzDispatch.*' || status=1
if [ "$shell" = ON ]; then
  echo "== Sanitizer: End-to-End-Tests"
  # No X server needed here: the scenario runner starts one when DISPLAY is unset.
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -R "^e2e_(${scenarios// /|})\$" || status=1
fi
[ "$status" -ne 0 ] && echo "Sanitizer-Lauf fehlgeschlagen" >&2
exit "$status"
