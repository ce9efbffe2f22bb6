#!/bin/sh
# The stand-in, installed as a device platform folder, carries its own binder
# headers and no others, even where the platform's own are installed beside
# libutils' headers.
#   platform_install_test.sh BUILD-DIR SOURCE-DIR
set -eu
build=$1 src=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tolm-platform.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$(cd "$src/host/binder/include/binder" && ls)
installed=$(cd "$prefix/include/binder" && ls)
if [ "$installed" != "$expected" ]; then
  echo "include/binder holds:" $installed
  echo "the stand-in's headers are:" $expected
  exit 1
fi
for h in $expected; do
  cmp "$src/host/binder/include/binder/$h" "$prefix/include/binder/$h"
done
