#!/usr/bin/env bash
# The app starts the bridge with the first node on the user's PATH, which is the machine's own Node (Debian
# 12's is 18), not the one the set-up may bring for the front end: the bridge and its stand-in agent answer a
# message with a tool call on that Node too. The test runs leave the project's Node out of PATH for it.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
PATH="$(printf '%s' "$PATH" | tr ':' '\n' | grep -vx "$src/tools/node/node_modules/.velmora-bin" | paste -sd:)"
command -v node >/dev/null || { echo "keine node der Maschine: nichts zu prüfen"; exit 0; }
echo "Node der Maschine: $(command -v node) $(node --version)"
# The bridge ends once its input is closed and the queued message is answered.
out="$(printf '%s\n' '{"command":"message","id":"r1","message":"bitte ein tool"}' |
  RIROVA_STANDIN_DELAY_MS=1 timeout 60 node "$src/scripts/rirova-bridge.js" 2>&1)" || {
  echo "Brücke mit $(node --version) fehlgeschlagen:"$'\n'"$out" >&2; exit 1; }
for want in '"event":"ready"' '"id":"r1","result":{"queued":true}' '"event":"tool-start"' '"event":"result"'; do
  grep -qF "$want" <<<"$out" || { echo "Brücke mit $(node --version): $want fehlt in"$'\n'"$out" >&2; exit 1; }
done
echo "Brücke mit $(node --version): ok"
