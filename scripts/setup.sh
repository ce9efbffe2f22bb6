#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when it is missing.
#   scripts/setup.sh [EXTRA-PACKAGE]...
set -euo pipefail

packages=(cmake g++ make openjdk-17-jdk-headless android-libutils-dev android-liblog-dev
          libgtest-dev junit5 android-platform-frameworks-native-headers "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
