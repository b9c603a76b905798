#!/usr/bin/env bash
# The screen session's figures under Wine, after a Windows build: the time from a
# change on the screen (the test window's marker) to the viewer page's first
# picture showing it, and the frame rate and the program's processor time per
# frame on the JPEG path at 1920x1080 while the test window animates. Wine's GDI
# and Wine itself are not Windows, so the figures say little about a real computer.
#   scripts/screen-bench.sh [SECONDS]   # the frame-rate measurement, 5 s by default
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$root/build/windows/cmd/kt-fernlight
for f in "$B/kt-fernlight.exe" "$B/testing/person.exe" "$B/testing/test_window.exe"; do
  [ -f "$f" ] || { echo "screen bench: $f is not built"; exit 1; }
done
[ -d "$root/tools/webrtc-e2e/node_modules/playwright-core" ] || bash "$root/tools/webrtc-e2e/ensure.sh"
bash "$root/tools/devserver/ensure.sh"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FL_BENCH_SECONDS=${1:-5} FL_SESSION_MODE=bench
"$root/tools/webrtc-e2e/isolated.sh" sh "$root/tools/webrtc-e2e/with_veth.sh" bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$B/kt-fernlight.exe" "$B/testing/person.exe" \
  "$B/testing/test_window.exe" "$work/session" >"$work/out.txt" 2>&1
rc=$?
grep -E '^(latency|benchmark|frames received|FAIL)' "$work/out.txt"
exit $rc
