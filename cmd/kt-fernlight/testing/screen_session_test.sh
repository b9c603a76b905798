#!/bin/sh
# The screen session test: screen_session_windows.sh in a network namespace with
# loopback and an interface of its own (one end of a veth pair: this kernel has no
# dummy interfaces), with a brief benchmark. Exits 77 (skipped) when Chromium,
# node or playwright-core is missing.
#   screen_session_test.sh PROGRAM.exe PERSON.exe TEST_WINDOW.exe [CODE [MODE [TEST_MFT.dll]]]
# MODE h264 registers the tests' H.264 encoder transform in the session's prefix and
# runs three sessions: the hardware transform streams (its outputs told later
# than the program waits for them); it fails on its first picture and the
# software one streams; it fails on its 10th picture, while streaming, and the
# software one takes over.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
e2e=$root/tools/webrtc-e2e
. "$e2e/browser_check.sh"
bash "$root/tools/devserver/ensure.sh" || { echo "FAIL: the development server's packages could not be installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FL_BENCH_SECONDS=2 FL_SESSION_MODE=${5:-screen}
rc=0
# After a session of the H.264 mode, the transform's log without its carriage returns in mft.txt.
session() {
  rm -f "$work/mft.txt"
  "$e2e/isolated.sh" sh "$e2e/with_veth.sh" bash "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$1" "$2" "$3" "$work/session" "${4:-123456}" || return $?
  [ ! -f "$work/session/mft.log" ] || tr -d '\r' <"$work/session/mft.log" >"$work/mft.txt"
}
if [ "$FL_SESSION_MODE" = h264 ]; then
  # Wine's activation objects from MFTEnumEx carry no MFT_FRIENDLY_NAME_Attribute,
  # so the program names either transform by its fallback; the transform's own log
  # tells which one streamed.
  export FL_TEST_MFT=$6 FL_H264_ENCODER="H.264 encoder"
  log=$work/mft.txt
  streamed() {  # streamed CLASS: that class of the transform opened an encoder and gave the pictures
    grep -q "^$1: open " "$log" || { echo "FAIL: the $1 transform never encoded"; return 1; }
  }
  # What a strict driver would have refused or reported: a mean above the peak, a
  # call after Shutdown, a transform let go without one, and each transform's one
  # stream change handled by setting the type it offered.
  strict() {
    if grep -E ' refused| called after Shutdown| released without Shutdown' "$log"; then
      echo "FAIL: the transform's log shows what a strict driver refuses"; return 1
    fi
    local made shut
    made=$(grep -c '^hardware: made' "$log") shut=$(grep -c '^hardware: shut down' "$log")
    [ "$made" -eq "$shut" ] || { echo "FAIL: $made hardware transforms made, $shut shut down"; return 1; }
    local changes
    changes=$(grep -c '^[a-z]*: stream change$' "$log")
    [ "$changes" -eq "$(grep -c ': output type set again after the stream change$' "$log")" ] ||
      { echo "FAIL: a stream change whose new type was not set"; return 1; }
    echo "the transform's log: $made hardware transform(s) made and shut down, $changes stream change(s) handled"
  }
  echo "=== the hardware transform, its outputs told 70 ms after each picture (later than the program's wait)"
  (export FL_H264_HARDWARE=1 FL_TEST_MFT_OUTPUT_DELAY_MS=70; session "$@") || rc=$?
  if [ "$rc" -eq 0 ]; then
    streamed hardware || rc=1
    grep -q '^hardware: stream change$' "$log" || { echo "FAIL: the hardware transform made no stream change"; rc=1; }
    ! grep -q '^software: open ' "$log" || { echo "FAIL: the software transform encoded too"; rc=1; }
    strict || rc=1
  fi
  if [ "$rc" -eq 0 ]; then
    echo "=== the hardware transform fails on its first picture: the software one takes over"
    (export FL_TEST_MFT_HARDWARE_FAIL_AT=1 FL_H264_HARDWARE=0; session "$@") || rc=$?
    if [ "$rc" -eq 0 ]; then
      grep -q '^hardware: picture 1 fails' "$log" ||
        { echo "FAIL: the hardware transform was not tried before the software one"; rc=1; }
      streamed software || rc=1
      strict || rc=1
    fi
  fi
  if [ "$rc" -eq 0 ]; then
    echo "=== the hardware transform fails on its 10th picture, while streaming: the software one takes over"
    (export FL_TEST_MFT_HARDWARE_FAIL_AT=10 FL_H264_HARDWARE=0 FL_H264_FAILOVER=1; session "$@") || rc=$?
    if [ "$rc" -eq 0 ]; then
      streamed hardware || rc=1
      grep -q '^hardware: picture 10 fails' "$log" || { echo "FAIL: the hardware transform did not fail"; rc=1; }
      sed -n '/^hardware: picture 10 fails/,$p' "$log" | grep -q '^software: open ' ||
        { echo "FAIL: the software transform did not take over after the failure"; rc=1; }
      strict || rc=1
    fi
  fi
else
  session "$@" || rc=$?
fi
# What the person and the technician saw, kept for a failed run.
if [ "$rc" -ne 0 ] && [ -n "${FL_KEEP_SHOTS:-}" ]; then cp "$work/session"/*.png "$work/session"/*.log "$work/session"/*.out "$work/session"/*.err "$FL_KEEP_SHOTS"/ 2>/dev/null || true; fi
exit $rc
