#!/bin/sh
# The screen session test: screen_session_windows.sh in a network namespace with
# loopback and an interface of its own (one end of a veth pair: this kernel has no
# dummy interfaces), with a brief benchmark. Exits 77 (skipped) when Chromium,
# node or playwright-core is missing.
#   screen_session_test.sh PROGRAM.exe PERSON.exe TEST_WINDOW.exe [CODE [MODE [TEST_MFT.dll]]]
# MODE h264 registers the tests' H.264 encoder transform in the session's prefix and
# runs two sessions: the hardware transform streams, then it fails on its first
# picture and the software one streams.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
e2e=$root/tools/webrtc-e2e
. "$e2e/browser_check.sh"
bash "$root/tools/devserver/ensure.sh" || { echo "FAIL: the development server's packages could not be installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FL_BENCH_SECONDS=2 FL_SESSION_MODE=${5:-screen}
rc=0
session() {
  "$e2e/isolated.sh" sh "$e2e/with_veth.sh" bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$1" "$2" "$3" "$work/session" "${4:-123456}"
}
if [ "$FL_SESSION_MODE" = h264 ]; then
  # Wine's activation objects from MFTEnumEx carry no MFT_FRIENDLY_NAME_Attribute,
  # so the program names either transform by its fallback; the transform's own log
  # tells which one streamed.
  export FL_TEST_MFT=$6 FL_H264_ENCODER="H.264 encoder"
  streamed() {  # streamed CLASS: that class of the transform opened an encoder and gave the pictures
    grep -q "^$1: open " "$work/session/mft.log" || { echo "FAIL: the $1 transform never encoded"; return 1; }
  }
  echo "=== the hardware transform"
  (export FL_H264_HARDWARE=1; session "$@") || rc=$?
  if [ "$rc" -eq 0 ]; then
    streamed hardware || rc=1
    ! grep -q '^software: open ' "$work/session/mft.log" || { echo "FAIL: the software transform encoded too"; rc=1; }
  fi
  if [ "$rc" -eq 0 ]; then
    echo "=== the hardware transform fails on its first picture: the software one takes over"
    (export FL_TEST_MFT_HARDWARE_FAIL_AT=1 FL_H264_HARDWARE=0; session "$@") || rc=$?
    if [ "$rc" -eq 0 ]; then
      grep -q '^hardware: picture 1 fails' "$work/session/mft.log" ||
        { echo "FAIL: the hardware transform was not tried before the software one"; rc=1; }
      streamed software || rc=1
    fi
  fi
else
  session "$@" || rc=$?
fi
# What the person and the technician saw, kept for a failed run.
if [ "$rc" -ne 0 ] && [ -n "${FL_KEEP_SHOTS:-}" ]; then cp "$work/session"/*.png "$work/session"/*.log "$work/session"/*.out "$work/session"/*.err "$FL_KEEP_SHOTS"/ 2>/dev/null || true; fi
exit $rc
