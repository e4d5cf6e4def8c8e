#!/usr/bin/env bash
# Builds the front end (when present and changed) and the native code into build/.
# VELMORA_BUILD_DIR changes the folder, VELMORA_CMAKE_ARGS adds CMake options (e.g. -DVELMORA_SANITIZE=ON).
# The native build runs at most 4 jobs at once (machines are often shared); CMAKE_BUILD_PARALLEL_LEVEL sets
# the number instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# The project's Node first, where the set-up installed one (the front end's build and the tests' node).
. tools/node-path.sh
build_dir="${VELMORA_BUILD_DIR:-build}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"

if [ -f frontend/package.json ]; then
  out=frontend/build/index.html
  # Rebuild only when a source is newer than the last build.
  if [ ! -f "$out" ] || [ -n "$(find frontend/src frontend/static frontend/package.json frontend/package-lock.json \
        frontend/svelte.config.js frontend/vite.config.ts config/velmora.json -newer "$out" -print -quit 2>/dev/null)" ]; then
    echo "== Front end bauen"
    (cd frontend && npm run build --silent)
  fi
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VELMORA_CMAKE_ARGS:-} >/dev/null
elif [ -n "${VELMORA_CMAKE_ARGS:-}" ]; then
  cmake -S . -B "$build_dir" ${VELMORA_CMAKE_ARGS} >/dev/null
fi
echo "== Native Teile bauen"
cmake --build "$build_dir" -j"$jobs"
