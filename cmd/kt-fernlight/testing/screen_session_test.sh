#!/bin/sh
# The screen session test: screen_session_windows.sh in a network namespace with
# loopback and an interface of its own (one end of a veth pair: this kernel has no
# dummy interfaces), with a brief benchmark. Exits 77 (skipped) when Chromium,
# node or playwright-core is missing.
#   screen_session_test.sh PROGRAM.exe PERSON.exe TEST_WINDOW.exe [CODE [MODE]]
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
skip() { echo "skipped: $*" >&2; exit 77; }
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v ip >/dev/null || skip "ip not found (iproute2)"
command -v node >/dev/null || skip "node not found"
[ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
[ -d "$root/tools/webrtc-e2e/node_modules/playwright-core" ] || skip "playwright-core not installed (run tools/webrtc-e2e/ensure.sh)"
bash "$root/tools/devserver/ensure.sh" || { echo "FAIL: the development server's packages could not be installed"; exit 1; }
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FL_BENCH_SECONDS=2 FL_SESSION_MODE=${5:-screen}
rc=0
"$root/tools/webrtc-e2e/isolated.sh" sh -c 'ip link add d0 type veth peer name d1 && ip addr add 10.77.0.1/24 dev d0 &&
  ip link set d0 up && ip link set d1 up && exec "$@"' screen-session \
  bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$1" "$2" "$3" "$work/session" "${4:-123456}" || rc=$?
# What the person and the technician saw, kept for a failed run.
if [ "$rc" -ne 0 ] && [ -n "${FL_KEEP_SHOTS:-}" ]; then cp "$work/session"/*.png "$FL_KEEP_SHOTS"/ 2>/dev/null || true; fi
exit $rc
