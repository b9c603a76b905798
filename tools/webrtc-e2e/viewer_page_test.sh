#!/bin/sh
# Runs viewer_page_test inside isolated.sh with an interface of its own (one end of
# a veth pair; this kernel has no dummy interfaces): the
# screen media hub gathers no loopback candidates, so the program and Chromium
# meet on 10.77.0.1, which never leaves the namespace. Exits 77 (skipped) when
# Chromium, node or playwright-core is missing.
#   viewer_page_test.sh TEST_PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*" >&2; exit 77; }
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v ip >/dev/null || skip "ip not found (iproute2)"
command -v node >/dev/null || skip "node not found"
[ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
[ -d "$here/node_modules/playwright-core" ] || skip "playwright-core not installed (run tools/webrtc-e2e/ensure.sh)"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
exec "$here/isolated.sh" sh -c \
  'ip link add d0 type veth peer name d1 && ip addr add 10.77.0.1/24 dev d0 &&
   ip link set d0 up && ip link set d1 up && exec "$@"' viewer "$@"
