#!/usr/bin/env bash
# A private MariaDB server for the knowledge-base tests: its own data directory, a free loopback port, a
# user with a password, and the database velmora_kb with the knowledge table and its fixture.
#   kb_server.sh start DIR   start it; writes DIR/server.env (KB_HOST, KB_PORT, KB_SOCKET, KB_USER, KB_PASS,
#                            KB_DB, KB_E2E_DB: a second database of the same content for the end-to-end tests)
#   kb_server.sh stop DIR    stop it and remove DIR
# A server that cannot start makes "start" fail (the tests that need it then fail too).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "Aufruf: $0 start|stop DIR" >&2; exit 2; }

stop_server() {
  if [ -f "$dir/mariadbd.pid" ]; then
    local pid
    pid="$(cat "$dir/mariadbd.pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
    fi
  fi
}

case "$cmd" in
  stop)
    stop_server
    rm -rf "$dir"
    exit 0 ;;
  start) ;;
  *) echo "unbekannter Befehl: $cmd" >&2; exit 2 ;;
esac

stop_server
rm -rf "$dir"
mkdir -p "$dir"
for bin in mariadbd mariadb-install-db mariadb; do
  command -v "$bin" >/dev/null || [ -x "/usr/sbin/$bin" ] || { echo "$bin fehlt (Paket mariadb-server)" >&2; exit 1; }
done
mariadbd="$(command -v mariadbd || echo /usr/sbin/mariadbd)"
# The client's character set follows the locale by default (latin1 under C), which would store the UTF-8
# fixture twice encoded.
client=(mariadb --no-defaults --default-character-set=utf8mb4)

# --skip-name-resolve: the grant tables get 127.0.0.1 and localhost without looking up the machine's name,
# which a machine without /etc/hosts (a fresh root) cannot.
mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" --auth-root-authentication-method=normal \
  --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }

socket="$dir/mysqld.sock"
pass="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
started=""
for attempt in 1 2 3 4 5; do
  port="$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
  # The server outlives this script: setsid gives it a session and process group of its own, so a caller
  # that ends what is left of the script's group when the script exits does not take the server along.
  setsid "$mariadbd" --no-defaults --datadir="$dir/data" --user="$(id -un)" --socket="$socket" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" --log-error="$dir/mariadbd.err" \
    --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-log-bin --max-connections=500 \
    >/dev/null 2>&1 &
  for _ in $(seq 300); do
    if "${client[@]}" --socket="$socket" -uroot -e 'SELECT 1' >/dev/null 2>&1; then started=1; break; fi
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] && break
  stop_server
done
[ -n "$started" ] || { echo "mariadbd ist nicht gestartet:" >&2; tail -20 "$dir/mariadbd.err" >&2 || true; exit 1; }

"${client[@]}" --socket="$socket" -uroot <<SQL
CREATE USER 'velmora'@'127.0.0.1' IDENTIFIED BY '$pass';
CREATE USER 'velmora'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON \`velmora\\_%\`.* TO 'velmora'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`velmora\\_%\`.* TO 'velmora'@'localhost';
SQL
for db in velmora_kb velmora_e2e; do
  "${client[@]}" --socket="$socket" -uroot -e "CREATE DATABASE $db"
  "${client[@]}" --socket="$socket" -uroot "$db" <"$here/../../config/knowledge.sql"
  "${client[@]}" --socket="$socket" -uroot "$db" <"$here/fixture.sql"
done

cat >"$dir/server.env" <<ENV
KB_HOST=127.0.0.1
KB_PORT=$port
KB_SOCKET=$socket
KB_USER=velmora
KB_PASS=$pass
KB_DB=velmora_kb
KB_E2E_DB=velmora_e2e
ENV
echo "MariaDB für Tests auf 127.0.0.1:$port"
