#!/usr/bin/env bash
# The program in its chat child mode under Wine, which has no WebView2 runtime:
# it writes the one "unavailable" line and exits with 3, so that the parent's
# native window takes over.
# Usage: chat_child_windows_test.sh EXE
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")/../../.." && pwd)
wine=$here/scripts/wine-exec
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }
# The folder must sit directly in the temporary folder, as the parent makes it.
tmp=$("$wine" cmd /c 'echo %TMP%' 2>tmp-err.txt | tr -d '\r')
[ -n "$tmp" ] || fail "no temporary folder; errors: $(cat tmp-err.txt)"
# On a busy machine Wine now and then fails to start a process at all: it ends with
# exit code 1 having written nothing, which the program in this mode never does (it
# writes its line, or ends with 2 on a bad folder). Such a start is tried once more,
# as the test command does for the test programs Wine did not start.
child() {
  "$wine" "$exe" -chat-window "$1" </dev/null >out.txt 2>err.txt
  rc=$?
  if [ "$rc" -eq 1 ] && [ ! -s out.txt ] && [ ! -s err.txt ]; then
    echo "Wine did not start the program; ran it again"
    "$wine" "$exe" -chat-window "$1" </dev/null >out.txt 2>err.txt
    rc=$?
  fi
}
child "$tmp\\VarnaskFernlightChat-4242"
[ "$rc" -eq 3 ] || fail "exit $rc; output: $(cat out.txt); errors: $(cat err.txt)"
want='{"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"}'
[ "$(cat out.txt)" = "$want" ] || fail "output: $(cat out.txt); errors: $(cat err.txt)"
# A folder elsewhere is refused before anything is shown.
child 'C:\VarnaskFernlightChat-4242'
[ "$rc" -eq 2 ] || fail "foreign folder: exit $rc; output: $(cat out.txt); errors: $(cat err.txt)"
[ ! -s out.txt ] && [ ! -s err.txt ] || fail "foreign folder printed: $(cat out.txt) $(cat err.txt)"
echo "ok: chat child unavailable"
