#!/usr/bin/env bash
# Every package the scripts need on Debian 12, in named groups, and the one
# place that installs them (when missing, with apt-get, through sudo unless
# root).
#
#   scripts/setup.sh [GROUP]...           installs the groups (default: build)
#   scripts/setup.sh --list GROUP...      prints the groups' packages, one a line
#
# Groups: build (the library, the tests and the suites), clang, fuzz, armhf
# (the cross compiler and qemu), armhf-target (the armhf packages armhf.sh
# downloads and unpacks, never installs), device-headers, bench, mutants,
# and ci (every group that CI installs).
set -euo pipefail

group() {
  case $1 in
    build) echo cmake g++ make openjdk-17-jdk-headless android-libutils-dev android-liblog-dev \
                android-libbase-dev libgtest-dev junit5 android-platform-frameworks-native-headers \
                strace ;;
    clang) echo clang ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    armhf) echo g++-arm-linux-gnueabihf qemu-user ;;
    armhf-target) echo android-libutils-dev android-liblog-dev android-libcutils-dev \
                       android-libbase-dev android-libbacktrace-dev android-libutils android-liblog \
                       android-libcutils android-libbase android-libbacktrace libgtest-dev libbsd0 \
                       libmd0 zlib1g p7zip-full openjdk-17-jre-headless ;;
    device-headers) echo android-libcutils-dev clang g++-arm-linux-gnueabihf ;;
    bench) echo gnuplot-nox ;;
    mutants) echo python3 clang ;;
    ci) local g; for g in build clang fuzz armhf device-headers mutants; do group "$g"; done ;;
    *) echo "setup.sh: no group '$1' (build clang fuzz armhf armhf-target device-headers bench mutants ci)" >&2
       return 2 ;;
  esac
}

list=false
if [ "${1:-}" = "--list" ]; then
  list=true
  shift
fi
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)
packages=()
for g in "${groups[@]}"; do
  words=$(group "$g")
  # shellcheck disable=SC2206
  packages+=($words)
done
if $list; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
