#!/usr/bin/env bash
# Makes the README's three pictures of the real window (docs/screenshots: chat.png, knowledge.png,
# settings.png, at the default 1,400×900) from the end-to-end scenario of the window sizes: builds, starts a
# private knowledge-base server, and runs the scenario under Xvfb. Run it again after a change to the window.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
. tools/node-path.sh
tools/build.sh
build_dir="$PWD/${VELMORA_BUILD_DIR:-build}"
kb_dir="$(mktemp -d)"
trap 'tests/kb/kb_server.sh stop "$kb_dir" >/dev/null 2>&1 || true' EXIT
tests/kb/kb_server.sh start "$kb_dir"
VELMORA_BIN="$build_dir/velmora" \
  VELMORA_FAKE_SNI="$build_dir/tests/e2e/fake_sni_watcher" \
  VELMORA_E2E_ARTIFACTS="$build_dir/e2e-artifacts" \
  VELMORA_KB_SERVER="$kb_dir/server.env" \
  VELMORA_README_SHOTS="$PWD/docs/screenshots" \
  tests/e2e/run.sh tests/e2e/window_sizes.test.mjs
echo "Bilder in docs/screenshots/"
