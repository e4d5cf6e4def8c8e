# Sourced by the scripts that build, test and develop: puts the project's own Node and npm first on PATH when
# tools/install-deps.sh installed them (tools/node/node_modules, where the machine's Node is too old for the
# front end's lock). Elsewhere the machine's own Node is used.
# The project's Node trusts the system's certificate authorities besides its own bundle, as apt, curl and
# Debian's Node do: where the network inspects HTTPS with an authority the machine trusts, its npm reaches the
# registry all the same. Node reads NODE_USE_SYSTEM_CA from 24.6 on (the project's is 24); older ones ignore it,
# whereas they refuse the flag --use-system-ca (Node 20), so the variable is the form that breaks none.
velmora_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/node/node_modules/.velmora-bin"
if [ -x "$velmora_node_bin/node" ]; then
  case ":$PATH:" in
    *":$velmora_node_bin:"*) ;;
    *) export PATH="$velmora_node_bin:$PATH" ;;
  esac
  export NODE_USE_SYSTEM_CA=1
fi
