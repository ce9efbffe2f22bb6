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
#
# Running as another user is scripts/run-as.sh's, here and in the tests.

tolmd_pid=
tolm_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

tolmd_start() {
  local logs=$1
  shift
  local as=()
  if [ "${1:-}" = "--as" ]; then
    as=("$tolm_scripts/run-as.sh" "$2")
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
  "$tolm_scripts/run-as.sh" --create "$1"
}
