#!/usr/bin/env bash
# Runs the given scenario files (default: every tests/e2e/*.test.mjs) with node's test runner, on an X
# display (Xvfb when none is set).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# The project's Node first, where the set-up installed one (the machine's may be too old for the scenarios).
. "$here/../../tools/node-path.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
shopt -s nullglob
if [ "$#" -gt 0 ]; then files=("$@"); else files=("$here"/*.test.mjs); fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "keine End-to-End-Tests gefunden" >&2
  exit 1
fi
exec node --test --test-concurrency=1 "${files[@]}"
