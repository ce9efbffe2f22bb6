#!/usr/bin/env bash
# Builds the library, starts tolmd on a private registry and runs the host
# client against it; tolmd is stopped again on the way out.
#
#   scripts/client.sh                     a short demonstration in a fresh root
#   scripts/client.sh [--root DIR] COMMAND ARGS...
#
# tolmd serves only paths beneath its root: DIR, or "/" when a command is
# given without one. With a command, tolmd and the client run as the calling
# user, so they can do no more than that user can. The demonstration, run as
# root, shows the privilege hop: tolmd runs as root on a root-only folder and
# the client as the unprivileged system user tolm-app (created when missing),
# which cannot read that folder itself. `scripts/client.sh help` lists the
# commands.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLM_BUILD_DIR:-$top/build}
. "$top/scripts/tolmd.sh"
"$top/scripts/setup.sh" build
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tolm_jni tolmd host_client >/dev/null

root=
if [ "${1:-}" = "--root" ]; then
  root=$(cd "$2" && pwd)
  shift 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolm-client.XXXXXX")
export TOLM_BINDER_DIR=$work/registry
cleanup() {
  tolmd_stop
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

# The demonstration as root: tolmd as root, the client as tolm-app, with
# what it runs copied where that user can read it.
app=
as_app=()
java_dir=$build
if $demo && [ "$(id -u)" -eq 0 ]; then
  app=tolm-app
  tolm_user "$app"
  as_app=("$top/scripts/run-as.sh" "$app")
  chmod 0755 "$work"
  chmod 0700 "$root"
  java_dir=$work/app
  mkdir "$java_dir"
  cp -r "$build/classes" "$build/host-client" "$build"/lib*.so "$java_dir/"
  chmod -R a+rX "$java_dir"
  tolmd_start "$work" --root "$root" --allow-uid "$(id -u "$app")"
else
  tolmd_start "$work" --root "$root"
fi

client() {
  # The library's connection log goes to stderr; keep it out of the way.
  "${as_app[@]}" env LD_LIBRARY_PATH="$java_dir" \
       java -XX:-UsePerfData -Djava.library.path="$java_dir" -cp "$java_dir/host-client:$java_dir/classes" \
       com.quelta.corbalinex.hostclient.TolmClient "$@" 2>> "$work/client.log"
}

if $demo; then
  printf 'x' > "$root/docs/$(printf 'caf\303\251')"
  printf 'x' > "$root/docs/$(printf '\360\237\230\200 smile')"
  printf 'x' > "$root/docs/$(printf 'latin-1 caf\351')"
  if [ -n "$app" ]; then
    echo "tolmd runs as root and serves $root ($(stat -c '%A %U' "$root")) to $app only;"
    echo "the client runs as $app (uid $(id -u "$app")), which cannot read it itself:"
    echo "\$ ls $root/docs        # as $app, directly"
    "${as_app[@]}" ls "$root/docs" 2>&1 || true
    echo "\$ cat $root/docs/hello.txt        # as $app, directly"
    "${as_app[@]}" cat "$root/docs/hello.txt" 2>&1 || true
    echo "the same through tolmd:"
  else
    echo "tolmd serves $root (as $(id -un); run as root to see it serve another user)"
  fi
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
