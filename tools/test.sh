#!/usr/bin/env bash
# README command 2: installs what is missing, builds, and runs every test: the C++ unit tests and the
# end-to-end tests (the real app under Xvfb) through CTest, and the front end's tests. Fails when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# The project's Node first, where the set-up installed one (the front end's tests, the end-to-end runner).
. tools/node-path.sh
tools/build.sh
build_dir="${VELMORA_BUILD_DIR:-build}"
jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4

# One X server for every test that needs a display, unless one is given.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  fd_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
  [ -s "$fd_file" ] || { echo "Xvfb ist nicht gestartet" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$fd_file")"
  rm -f "$fd_file"
fi

status=0
echo "== CTest (Unit- und End-to-End-Tests)"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$jobs" || status=1

if [ -f frontend/package.json ]; then
  echo "== Front-end-Tests"
  (cd frontend && npm test) || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "Tests fehlgeschlagen" >&2
fi
exit "$status"
