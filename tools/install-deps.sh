#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (as root, or through sudo). Quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libdbusmenu-glib-dev libgl1-mesa-dri
  xvfb xauth dbus imagemagick xdotool scrot
  nlohmann-json3-dev libboost-dev libfmt-dev libsqlite3-dev sqlite3 uuid-dev libssl-dev
  libcurl4-openssl-dev libbrotli-dev brotli libmariadb-dev mariadb-server libicu-dev libsodium-dev
  libgtest-dev libgmock-dev nodejs npm
  libarchive-dev # the update's script bundle is unpacked with libarchive, confined to its own folder
  # the update tests make their certificates with the openssl CLI; a knowledge test drops connection
  # attempts with a firewall rule in a network namespace of its own
  openssl nftables
  desktop-file-utils  # desktop-file-validate checks the installed desktop entry
  # speech: the webview's microphone, recorder (audio/mp4) and playback; ffmpeg for the conversion,
  # espeak-ng and sox behind the piper stand-in
  gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-pipewire gstreamer1.0-pulseaudio ffmpeg espeak-ng sox
  # fonts of the front end: DejaVu for text, emoji for the icons, Symbola for the symbols neither has
  # (⧉ and ⧇ of the chat's detach button, and ⏹ ⏸ ▶ ⏭ ◀ in their text form)
  fonts-dejavu-core fonts-noto-color-emoji fonts-symbola
  # the users' locales, which CI runs the suite under (generated below)
  locales
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere than Debian's packages; keep what is there.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installiere: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# German (the users' own) and Turkish (whose "I" lower-cases differently): the tests check the back end
# under both, and CI runs the suite under the German one.
for loc in de_DE tr_TR; do
  if ! locale -a 2>/dev/null | grep -qix "${loc}.utf-\?8"; then
    echo "Erzeuge Locale ${loc}.UTF-8"
    $SUDO localedef -i "$loc" -f UTF-8 "${loc}.UTF-8"
  fi
done

# The front end, and the peers the tests run against (tests/peers).
for dir in frontend tests/peers; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.velmora-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --prefer-offline)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
