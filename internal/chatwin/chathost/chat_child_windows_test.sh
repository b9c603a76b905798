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
"$wine" "$exe" -chat-window "$tmp\\VarnaskFernlightChat-4242" </dev/null >out.txt 2>err.txt
rc=$?
[ "$rc" -eq 3 ] || fail "exit $rc; output: $(cat out.txt); errors: $(cat err.txt)"
want='{"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"}'
[ "$(cat out.txt)" = "$want" ] || fail "output: $(cat out.txt); errors: $(cat err.txt)"
# A folder elsewhere is refused before anything is shown.
"$wine" "$exe" -chat-window 'C:\VarnaskFernlightChat-4242' </dev/null >out2.txt 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "foreign folder: exit $rc; output: $(cat out2.txt)"
[ ! -s out2.txt ] || fail "foreign folder printed: $(cat out2.txt)"
echo "ok: chat child unavailable"
