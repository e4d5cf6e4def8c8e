#!/usr/bin/env bash
# Builds the front end (when present) and the native code into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f frontend/package.json ]; then
  (cd frontend && npm run build --silent)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VELMORA_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"
