# Sourced by the scripts that build, test and develop: puts the project's own Node and npm first on PATH when
# tools/install-deps.sh installed them (tools/node/node_modules, where the machine's Node is too old for the
# front end's lock). Elsewhere the machine's own Node is used.
velmora_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node/node_modules/.velmora-bin"
if [ -x "$velmora_node_bin/node" ]; then
  case ":$PATH:" in
    *":$velmora_node_bin:"*) ;;
    *) export PATH="$velmora_node_bin:$PATH" ;;
  esac
fi
