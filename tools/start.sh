#!/usr/bin/env bash
# README command 1: installs what is missing, builds, and starts Velmora.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
tools/build.sh
exec "${VELMORA_BUILD_DIR:-build}/velmora" "$@"
