# Starting and stopping tolmd for the scripts; source it after setting
# $build (the build folder that holds tolmd).
#
#   tolmd_start LOGDIR [--as USER] TOLMD-ARGUMENTS...
#       starts tolmd (as USER when given), its output in LOGDIR/tolmd.out and
#       LOGDIR/tolmd.log, and returns once it serves; shows its log and fails
#       when it stops first
#   tolmd_stop
#       stops the tolmd that tolmd_start started, if it still runs
#   tolm_user NAME
#       creates NAME as a system user without a login when it is missing

tolmd_pid=

tolmd_start() {
  local logs=$1
  shift
  local as=()
  if [ "${1:-}" = "--as" ]; then
    as=(setpriv --reuid="$(id -u "$2")" --regid="$(id -g "$2")" --clear-groups --)
    shift 2
  fi
  "${as[@]}" "$build/tolmd" "$@" > "$logs/tolmd.out" 2> "$logs/tolmd.log" &
  tolmd_pid=$!
  # Until it serves or stops; a minute covers a slow emulator.
  local _
  for _ in $(seq 1200); do
    grep -q "^tolmd: serving" "$logs/tolmd.out" 2>/dev/null && return 0
    kill -0 "$tolmd_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "tolmd did not start:" >&2
  cat "$logs/tolmd.out" "$logs/tolmd.log" >&2
  tolmd_stop
  return 1
}

tolmd_stop() {
  [ -n "$tolmd_pid" ] || return 0
  kill "$tolmd_pid" 2>/dev/null || true
  wait "$tolmd_pid" 2>/dev/null || true
  tolmd_pid=
}

tolm_user() {
  # The tests create the same users; one at a time.
  (
    flock 9
    id -u "$1" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$1"
  ) 9> /run/lock/tolm-users.lock
}
