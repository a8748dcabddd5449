#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running korvane needs.
# Does nothing when all of them are already there; runs apt-get update only when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libglib2.0-dev libglib2.0-bin
  nlohmann-json3-dev libyaml-dev libcurl4-openssl-dev ca-certificates
  libspdlog-dev libfmt-dev libexpected-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gettext
  dbus dbus-x11 libnotify-bin
  libsecret-tools gnome-keyring
  fuse3 bindfs psmisc procps util-linux
  tmux
  systemd
  python3 python3-gi
  bc time
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
