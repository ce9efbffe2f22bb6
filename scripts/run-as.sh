#!/usr/bin/env bash
# Runs a command as another user, the one way the scripts and the tests do:
# real and effective ids of USER, its group, no supplementary groups. USER
# is created first, as a system user without a login, when it is missing.
# Needs root.
#
#   scripts/run-as.sh USER COMMAND [ARGUMENT]...
#   scripts/run-as.sh --create USER       only creates USER when missing
set -euo pipefail

create_only=false
if [ "${1:-}" = "--create" ]; then
  create_only=true
  shift
fi
[ $# -ge 1 ] || { echo "usage: run-as.sh [--create] USER [COMMAND...]" >&2; exit 2; }
user=$1
shift

if ! id -u "$user" >/dev/null 2>&1; then
  # Several tests and scripts create the same users; one at a time.
  (
    flock 9
    id -u "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  ) 9> /run/lock/tolm-users.lock
fi
$create_only && exit 0
[ $# -ge 1 ] || { echo "run-as.sh: no command for $user" >&2; exit 2; }
exec setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups -- "$@"
