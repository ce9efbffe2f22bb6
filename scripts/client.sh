#!/usr/bin/env bash
# Builds the library, starts tolmd on a private registry and runs the host
# client against it; tolmd is stopped again on the way out.
#
#   scripts/client.sh                     a short demonstration in a fresh root
#   scripts/client.sh [--root DIR] COMMAND ARGS...
#
# tolmd serves only paths beneath its root: DIR, or "/" when a command is
# given without one. It runs as the calling user, so it can do no more than
# that user can. `scripts/client.sh help` lists the commands.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLM_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolm_jni tolmd host_client >/dev/null

root=
if [ "${1:-}" = "--root" ]; then
  root=$(cd "$2" && pwd)
  shift 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-client.XXXXXX")
export TOLM_BINDER_DIR=$work/registry
tolmd_pid=
cleanup() {
  [ -n "$tolmd_pid" ] && kill "$tolmd_pid" 2>/dev/null && wait "$tolmd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

demo=false
if [ -z "$root" ] && [ $# -eq 0 ]; then
  demo=true
  root=$work/root
  mkdir -p "$root/docs"
  echo "hello from tolmd" > "$root/docs/hello.txt"
fi
root=${root:-/}

"$build/tolmd" --root "$root" > "$work/tolmd.out" 2> "$work/tolmd.log" &
tolmd_pid=$!
for _ in $(seq 100); do
  grep -q "serving" "$work/tolmd.out" 2>/dev/null && break
  kill -0 "$tolmd_pid" 2>/dev/null || { cat "$work/tolmd.log" >&2; exit 1; }
  sleep 0.05
done

client() {
  # The library's connection log goes to stderr; keep it out of the way.
  java -Djava.library.path="$build" -cp "$build/host-client:$build/classes" \
       com.quelta.corbalinex.hostclient.TolmClient "$@" 2>> "$work/client.log"
}

if $demo; then
  printf 'x' > "$root/docs/$(printf 'caf\303\251')"
  printf 'x' > "$root/docs/$(printf '\360\237\230\200 smile')"
  printf 'x' > "$root/docs/$(printf 'latin-1 caf\351')"
  echo "tolmd serves $root"
  run() { echo "\$ tolm-client $*"; client "$@" || true; }
  run query "$root" "$root/docs" "$root/docs/hello.txt" "$root/missing" /etc/passwd
  run ls "$root/docs"
  # The Latin-1 name lists with its byte escaped; passed back as listed, it
  # names the file.
  latin=$(client ls "$root/docs" | grep '^latin-1 ')
  run rm "$root/docs/$latin"
  run ls "$root/docs"
  run cat "$root/docs/hello.txt"
  echo "appended line" | run write --append "$root/docs/hello.txt"
  run cat "$root/docs/hello.txt"
  run mkdir "$root/new" "$root/new"
  run mv "$root/docs/hello.txt" "$root/new/hello.txt"
  run mv "$root/new/hello.txt" /tmp/outside.txt
  run rm "$root/docs" "$root/new/hello.txt" "$root/new"
  run reboot-clear
else
  client "$@"
fi
