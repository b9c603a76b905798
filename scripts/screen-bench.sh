#!/usr/bin/env bash
# The screen session's figures under Wine, after a Windows build: the time from a
# change on the screen (the test window's marker) to the viewer page's first
# picture showing it, and the frame rate and the program's processor time per
# frame on the JPEG path at 1920x1080 while the test window animates. Wine's GDI
# and Wine itself are not Windows, so the figures say little about a real computer.
#   scripts/screen-bench.sh [SECONDS [jpeg|h264|slowlink [KBIT]]]
# SECONDS is the frame-rate measurement, 5 s by default; h264 registers the tests'
# H.264 encoder transform in the session's prefix (the program then streams H.264
# from its hardware class); KBIT caps the session's link (its loopback) at that rate,
# and for H.264 the bit rates the program set on the encoder are printed too.
# slowlink measures instead what a technician feels on that link, its queue about 50
# packets (75,000 bytes): the test window's dense text moving every 100 ms, each
# picture's age on arrival read from the clock it paints, p50 and p95, pictures per
# second and a "places" request's round trip every second for SECONDS, while a 1 MB
# upload and then a 1 MB download (one chunk in flight) go, each checked by SHA-256
# (scripts/slow-link-bench.sh runs it on both roads, with and without the files).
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
if [ "${2:-jpeg}" = h264 ]; then
  [ -f "$B/testing/test_h264_mft.dll" ] || { echo "screen bench: $B/testing/test_h264_mft.dll is not built"; exit 1; }
  export FL_SESSION_MODE=h264 FL_TEST_MFT=$B/testing/test_h264_mft.dll
fi
if [ "${2:-jpeg}" = slowlink ]; then
  export FL_SESSION_MODE=slowlink FL_LINK_QUEUE=75000 FL_SLOWLINK_FILES=1
fi
[ -z "${3:-}" ] || export FL_LINK_KBIT=$3
"$root/tools/webrtc-e2e/isolated.sh" sh "$root/tools/webrtc-e2e/with_veth.sh" bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$B/kt-fernlight.exe" "$B/testing/person.exe" \
  "$B/testing/test_window.exe" "$work/session" >"$work/out.txt" 2>&1
rc=$?
grep -E '^(loopback capped|latency|benchmark|frames received|H.264 on|  [a-z]+: [0-9]+ bit rates|slow link|FAIL)' "$work/out.txt"
exit $rc
