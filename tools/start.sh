#!/usr/bin/env bash
# Set-up, build, and start the app.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
if [ -x build/velmora ]; then exec build/velmora "$@"; fi
echo "velmora wurde nicht gebaut" >&2
exit 1
