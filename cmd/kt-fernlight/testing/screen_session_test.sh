#!/bin/sh
# The screen session test: screen_session_windows.sh in a network namespace with
# loopback and an interface of its own (one end of a veth pair: this kernel has no
# dummy interfaces), with a brief benchmark. Exits 77 (skipped) when Chromium,
# node or playwright-core is missing.
#   screen_session_test.sh PROGRAM.exe PERSON.exe TEST_WINDOW.exe [CODE [MODE]]
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
e2e=$root/tools/webrtc-e2e
. "$e2e/browser_check.sh"
bash "$root/tools/devserver/ensure.sh" || { echo "FAIL: the development server's packages could not be installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FL_BENCH_SECONDS=2 FL_SESSION_MODE=${5:-screen}
rc=0
"$e2e/isolated.sh" sh "$e2e/with_veth.sh" bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$1" "$2" "$3" "$work/session" "${4:-123456}" || rc=$?
# What the person and the technician saw, kept for a failed run.
if [ "$rc" -ne 0 ] && [ -n "${FL_KEEP_SHOTS:-}" ]; then cp "$work/session"/*.png "$work/session"/*.log "$work/session"/*.out "$work/session"/*.err "$FL_KEEP_SHOTS"/ 2>/dev/null || true; fi
exit $rc
