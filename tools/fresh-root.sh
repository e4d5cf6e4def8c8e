#!/usr/bin/env bash
# A fresh Debian root, as a new user's machine has it, for running the README's commands in (CI does).
#   tools/fresh-root.sh make RELEASE DIR       debootstrap --variant=minbase RELEASE (bookworm, trixie) into DIR
#   tools/fresh-root.sh run DIR COMMAND...     run COMMAND as root inside DIR (its working directory: /root)
#   tools/fresh-root.sh remove DIR             unmount whatever is left and remove DIR
# The packages come from the Debian mirror the machine's own apt uses (no cache of the machine's packages, and
# nothing of the machine's Node or node_modules goes in). Besides what debootstrap writes, the root gets only
# what a real installation has and debootstrap leaves out; each piece is named below with its reason. "run"
# mounts what it needs and unmounts all of it when COMMAND ends, also when it fails or is interrupted, and
# ends the processes COMMAND left behind in the root (a database server, an X server) first.
# Needs root (CI runs as root) and debootstrap on the machine.
set -euo pipefail

die() { echo "fresh-root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "muss als root laufen"
cmd="${1:-}"
[ -n "$cmd" ] && [ -n "${2:-}" ] || die "Aufruf: $0 make RELEASE DIR | run DIR BEFEHL... | remove DIR"

# The mirror and the security archive of the machine's own apt sources (deb822 or one-line form);
# VELMORA_DEBIAN_MIRROR / VELMORA_DEBIAN_SECURITY set others.
host_uris() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^URIs:[[:space:]]*//p' -e 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' |
    tr ' ' '\n' | grep -E '/debian(-security)?/?$' || true
}
mirror="${VELMORA_DEBIAN_MIRROR:-$(host_uris | grep -v -- '-security' | head -n1)}"
security="${VELMORA_DEBIAN_SECURITY:-$(host_uris | grep -- '-security' | head -n1)}"

# Everything mounted below DIR, deepest first.
mounts_below() { findmnt -rn -o TARGET | awk -v r="$1" 'index($0, r "/") == 1' | sort -r; }

# Ends every process whose root is DIR (what COMMAND started and left running), then unmounts everything
# below DIR. Fails when a mount stays.
release_root() {
  local root="$1" pid sig
  for sig in TERM KILL; do
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill "-$sig" "$pid" 2>/dev/null || true
    done
    if [ "$sig" = TERM ]; then sleep 1; fi
  done
  local m
  for m in $(mounts_below "$root"); do umount "$m" 2>/dev/null || umount -l "$m" || true; done
  if mountpoint -q "$root"; then umount "$root" 2>/dev/null || umount -l "$root" || true; fi
  [ -z "$(mounts_below "$root")" ] || { echo "fresh-root: noch eingehängt: $(mounts_below "$root")" >&2; return 1; }
  ! mountpoint -q "$root" || { echo "fresh-root: $root ist noch eingehängt" >&2; return 1; }
}

case "$cmd" in
make)
  release="$2"
  root="${3:-}"
  [ -n "$root" ] || die "Aufruf: $0 make RELEASE DIR"
  case "$release" in bookworm|trixie) ;; *) die "unbekanntes Release: $release (bookworm oder trixie)";; esac
  [ -n "$mirror" ] || die "kein Debian-Spiegel in den apt-Quellen gefunden (VELMORA_DEBIAN_MIRROR setzen)"
  command -v debootstrap >/dev/null || die "debootstrap fehlt"
  mkdir -p "$(dirname "$root")"
  root="$(cd "$(dirname "$root")" && pwd -P)/$(basename "$root")"
  [ -e "$root" ] && die "$root gibt es schon"
  # ca-certificates and git: what a user has to install to clone the project over HTTPS before the README's
  # first command (minbase has neither; the npm registry is reached over HTTPS).
  debootstrap --variant=minbase --include=ca-certificates,git "$release" "$root" "$mirror"
  # apt's sources: debootstrap writes only the release itself; a real installation also has its updates and
  # its security archive, and installs from them what the machine's own apt installs.
  {
    echo "deb $mirror $release main"
    echo "deb $mirror $release-updates main"
    [ -n "$security" ] && echo "deb $security $release-security main"
  } >"$root/etc/apt/sources.list"
  # /etc/hosts: the installer writes it (localhost and the machine's name); debootstrap does not. Without it
  # "localhost" cannot be resolved, which programs of the suite ask for.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\t%s\n' "$(hostname)" \
    >"$root/etc/hosts"
  # /etc/resolv.conf: a real installation has its name server (apt and npm look up their hosts); debootstrap
  # copies the machine's file in only while it runs, and may leave none behind.
  [ -s "$root/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's own trusted certificate authorities (/usr/local/share/ca-certificates), in the root's system
  # store only: an installation on this network trusts what the machine trusts, or apt, git and npm cannot reach
  # their servers over HTTPS where the network inspects it. Certificates only, which are public. Nothing tells
  # Node about them besides: the set-up's Node has to find them in the system store, as on a user's machine.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
  fi
  # policy-rc.d: on a real installation the init system owns the services; in a root there is none, and
  # installing mariadb-server would start a server on port 3306 of this machine from its maintainer script.
  # 101 tells invoke-rc.d not to start anything (the tests start their own private server).
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  ;;
run)
  root="$(cd "$2" && pwd -P)"
  shift 2
  [ "$#" -gt 0 ] || die "kein Befehl"
  [ -x "$root/bin/bash" ] || die "$root ist keine Wurzel von fresh-root.sh"
  [ -z "$(mounts_below "$root")" ] || die "unter $root ist noch etwas eingehängt: $(mounts_below "$root")"
  ! mountpoint -q "$root" || die "$root ist noch eingehängt"
  trap 'release_root "$root"' EXIT
  trap 'exit 130' INT TERM
  # The root is a mount of its own, as / is on every installed system: a mount namespace made inside it
  # (unshare -m makes its mounts private from / down) needs / to be a mount point. Private, so nothing mounted
  # in or under it reaches the machine's own mounts.
  mount --bind "$root" "$root"
  mount --make-private "$root"
  # The kernel's file systems a running system always has, each a fresh instance of the root's own (none of the
  # machine's /dev is shared):
  # /proc: processes, mounts and limits (ps, bash, the app's own /proc/self, WebKit, MariaDB).
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  # /sys, read-only: CPU and memory facts that GLib, Mesa and MariaDB read.
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  # /dev: a tmpfs with the few devices every program assumes (debootstrap's own nodes stay underneath).
  mount -t tmpfs -o nosuid,mode=755,size=64k tmpfs "$root/dev"
  for dev in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$dev"
    mknod -m 666 "$root/dev/$name" c "$major" "$minor"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  # /dev/pts: pseudo terminals, an instance of the root's own (the tests' programs and script(1) open them).
  mkdir "$root/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,nosuid,noexec devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  # /dev/shm: POSIX shared memory (Xvfb's and WebKit's, MariaDB's), a tmpfs of its own.
  mkdir "$root/dev/shm"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
  # The command sees a clean login-like environment: nothing of the caller's PATH, Node, tools or certificate
  # settings (no NODE_EXTRA_CA_CERTS: what trusts the machine's authorities does so through the system store).
  status=0
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI="$CI"} ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
    /bin/bash -c 'cd /root && exec "$@"' bash "$@" || status=$?
  exit "$status"
  ;;
remove)
  [ -e "$2" ] || exit 0
  root="$(cd "$2" && pwd -P)"
  release_root "$root"
  rm -rf --one-file-system "$root"
  ;;
*) die "unbekannter Befehl: $cmd" ;;
esac
