#!/bin/sh
# Runs a command in network and process namespaces of its own: only loopback, up,
# so nothing the test starts can reach another machine (Chromium calls out at
# start), and every process it leaves behind dies with it: a shell is the
# namespace's first process, the kernel ends the rest when it ends, and
# --kill-child ends it when unshare itself is killed.
# Needs root, or FL_E2E_USERNS=1 for a user namespace of its own.
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: isolated.sh COMMAND [ARGS...]" >&2
  exit 2
fi
userns=
[ "${FL_E2E_USERNS:-}" = 1 ] && userns=--map-root-user
# A private temporary folder as well (a tmpfs on a fresh folder, named by TMPDIR), so
# that a run killed outright leaves no files behind. Not over /tmp itself: the
# clone under test may live there.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/fl-e2e-XXXXXX")
export TMPDIR
rc=0
unshare $userns --net --pid --fork --kill-child --mount-proc \
  sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 fl-e2e-tmp "$TMPDIR" && "$@"' isolated "$@" || rc=$?
rmdir "$TMPDIR" 2>/dev/null
exit $rc
