#!/bin/sh
# Android.bp builds libtolm_jni from the sources of library_sources.txt, the
# list CMake and the device-header lane read, in the same order.
#   android_bp_test.sh SOURCE-DIR
set -eu
src=$1
listed=$(sed -n '/^cc_library_shared {/,/^}/p' "$src/Android.bp" |
  sed -n '/^    srcs: \[/,/^    \],/p' | sed -n 's/^ *"\(.*\)",$/\1/p')
expected=$(cat "$src/library_sources.txt")
if [ -z "$listed" ] || [ "$listed" != "$expected" ]; then
  echo "Android.bp's srcs of libtolm_jni:"
  echo "$listed"
  echo "library_sources.txt:"
  echo "$expected"
  exit 1
fi
