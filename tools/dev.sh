#!/usr/bin/env bash
# Starts a development build of Velmora whose windows load their pages from the front end's development
# server (`npm run dev` in frontend/, on http://127.0.0.1:1420), so a change in frontend/ shows at once.
# It is built in its own folder (build-dev/; such a build has no tests), so build/ never becomes one.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/node-path.sh
build_dir=build-dev
if ! (exec 3<>/dev/tcp/127.0.0.1/1420) 2>/dev/null; then
  echo "Der Entwicklungsserver läuft nicht: zuerst in frontend/ 'npm run dev' starten." >&2
  exit 1
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_DEV_SERVER=ON >/dev/null
fi
echo "== Entwicklungs-Build bauen"
cmake --build "$build_dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}" --target velmora
exec "$build_dir/velmora" "$@"
