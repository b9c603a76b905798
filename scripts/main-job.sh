#!/usr/bin/env bash
# The main job: sets up the machine, builds kt-fernlight.exe and runs it under Wine the
# way a person would, as a downloaded file whose name carries the support code, against
# the development support server and gateway (tools/devserver) on this machine. A test
# program plays the person at the window (Allow, an answer to the technician's hello in
# the chat window, then End session); Chromium with the development server's viewer
# page sees the screen, with a test window of known content on it, and types into that
# window under the input lease, moves clipboard text both ways and a file each way
# through the file panel. It prints the frames received, the input's result, the name,
# size and SHA-256 of each file moved, the latency and frame rate figures, and saves
# screenshots of the page and of the screen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
code=${1:-123456}

prefix=$(scripts/deps.sh | tail -1)
export FERNLIGHT_WINDEPS=$prefix
mkdir -p build
cmake --preset windows >build/windows.configure.log 2>&1 || { cat build/windows.configure.log; exit 1; }
# All the build says but its progress lines; a build that fails ends the job here, before
# an older executable could be run in its place.
cmake --build --preset windows --target kt-fernlight person test_window | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }

demo=$root/build/demo
mkdir -p "$demo"
exe=$demo/VarnaskFernlight-$code.exe
cp build/windows/cmd/kt-fernlight/kt-fernlight.exe "$exe"

bash tools/devserver/ensure.sh
bash tools/webrtc-e2e/ensure.sh
B=build/windows/cmd/kt-fernlight

# The session itself runs in a network namespace of its own with only loopback and
# one interface of its own (one end of a veth pair: this kernel has no dummy
# interfaces), so the program, whose viewer peers offer no loopback candidate, and
# Chromium meet on 10.77.0.1, which never leaves the namespace. The development
# server, Wine on its Xvfb screen and Chromium all run inside it.
rm -rf "$demo/session"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
set +e
tools/webrtc-e2e/isolated.sh sh tools/webrtc-e2e/with_veth.sh bash cmd/kt-fernlight/testing/screen_session_windows.sh "$exe" "$B/testing/person.exe" \
  "$B/testing/test_window.exe" "$demo/session" "$code"
rc=$?
set -e
echo "--- the chat as the development server saw it"
grep -E '"kind":"chat"|"type":"chat_seen"' "$demo/session/devserver.log" | sed 's/^[^{]*//' || true
echo "--- fernlight.log"
cat "$demo/session/fernlight.log" 2>/dev/null || echo "(no log)"
echo "screenshots: the page $demo/session/page.png, the Xvfb screen $demo/session/screen.png"
exit $rc
