#!/bin/sh
# Runs a command in network and process namespaces of its own: only loopback, up,
# so nothing the test starts can reach another machine (Chromium calls out at
# start), and every process it leaves behind dies with it (the command is the
# namespace's first process; --kill-child ends it when this script is killed).
# Needs root (the tests run as root on this machine).
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: isolated.sh COMMAND [ARGS...]" >&2
  exit 2
fi
exec unshare --net --pid --fork --kill-child --mount-proc sh -c 'ip link set lo up && "$@"' isolated "$@"
