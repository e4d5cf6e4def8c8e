#!/usr/bin/env bash
# Builds the app, then prints the presentation figures: the main window's JavaScript beside the build before
# the presentation page (built from git into a temporary folder), and the paint times in the real app (on
# Xvfb when no display is set). Not part of the tests.
# VELMORA_BENCH_BASE_REF: the base revision (default: the parent of the commit that added the page).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${VELMORA_BUILD_DIR:-build}"
tools/build.sh >/dev/null
cmake --build "$build_dir" --target fake_sni_watcher >/dev/null

page=frontend/src/lib/components/presentation/PresentationPage.svelte
base_ref="${VELMORA_BENCH_BASE_REF:-$(git log --format=%H --diff-filter=A -1 -- "$page")^}"
base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
git archive "$base_ref" frontend | tar -x -C "$base"
ln -s "$PWD/frontend/node_modules" "$base/frontend/node_modules"
(cd "$base/frontend" && npx vite build >/dev/null 2>&1)
echo "== Basis: $(git log --format='%h %s' -1 "$base_ref")"
node bench/presentation/bundle.mjs frontend "$base/frontend"

export VELMORA_BIN="$PWD/$build_dir/velmora"
export VELMORA_FAKE_SNI="$PWD/$build_dir/tests/e2e/fake_sni_watcher"
export VELMORA_E2E_ARTIFACTS="$PWD/bench/out"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench/presentation/paint_bench.mjs
fi
exec node bench/presentation/paint_bench.mjs
