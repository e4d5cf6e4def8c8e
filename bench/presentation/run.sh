#!/usr/bin/env bash
# Builds the app, then prints the presentation figures: the main window's JavaScript beside the floor, the
# same front end built with the presentation page left empty (or, with VELMORA_BENCH_BASE_REF, the front end
# of that revision), and the paint times in the real app (on Xvfb when no display is set). Not part of the
# tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="${VELMORA_BUILD_DIR:-build}"
tools/build.sh >/dev/null
cmake --build "$build_dir" --target fake_sni_watcher >/dev/null

base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
if [ -n "${VELMORA_BENCH_BASE_REF:-}" ]; then
  git archive "$VELMORA_BENCH_BASE_REF" frontend | tar -x -C "$base"
  echo "== Floor: das Front-End von $(git log --format='%h %s' -1 "$VELMORA_BENCH_BASE_REF")"
else
  tar -c --exclude=node_modules --exclude=build --exclude=.svelte-kit frontend | tar -x -C "$base"
  echo '<p>Präsentation</p>' >"$base/frontend/src/routes/presentation/+page.svelte"
  echo "== Floor: dasselbe Front-End mit leerer Präsentationsseite"
fi
ln -s "$PWD/frontend/node_modules" "$base/frontend/node_modules"
(cd "$base/frontend" && npx vite build >/dev/null 2>&1)
node bench/presentation/bundle.mjs frontend "$base/frontend"

export VELMORA_BIN="$PWD/$build_dir/velmora"
export VELMORA_FAKE_SNI="$PWD/$build_dir/tests/e2e/fake_sni_watcher"
export VELMORA_E2E_ARTIFACTS="$PWD/bench/out"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" node bench/presentation/paint_bench.mjs
fi
exec node bench/presentation/paint_bench.mjs
