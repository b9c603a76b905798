#!/usr/bin/env bash
# Runs kt-fernlight.exe under Wine as a person or a script would and checks what it
# prints, writes and exits with. Usage: program_windows_test.sh EXE CASE
set -uo pipefail
exe=$1 case=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=$here/scripts/wine-exec
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/kt-fernlight.exe"
cd "$work"
winpath() { echo "Z:${1//\//\\}"; }

fail() { echo "FAIL: $*"; exit 1; }
runexe() {  # runexe NAME ARGS... -> sets rc, out, err
  "$wine" "$@" >out.txt 2>err.txt
  rc=$?
  out=$(cat out.txt)
  err=$(cat err.txt)
}

case $case in
  version)
    runexe kt-fernlight.exe -version
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ "$out" = "0.2.0" ] || fail "printed '$out'"
    ;;
  flag_error)
    for a in -nosuch -help "-code" "---x"; do
      runexe kt-fernlight.exe $a
      [ "$rc" -eq 2 ] || fail "$a: exit $rc"
      grep -q "Usage of kt-fernlight:" err.txt || fail "$a: no usage listing: $err"
    done
    ;;
  version_opens_no_log)
    runexe kt-fernlight.exe -version -log x.log
    [ "$rc" -eq 0 ] || fail "exit $rc"
    [ ! -e x.log ] || fail "x.log was created"
    ;;
  code_from_file_name)
    cp kt-fernlight.exe VarnaskFernlight-123456.exe
    runexe VarnaskFernlight-123456.exe
    grep -q "support code 123456" err.txt || fail "no code found: $err"
    cp kt-fernlight.exe "varnaskfernlight 654321 (2).exe"
    runexe "varnaskfernlight 654321 (2).exe"
    grep -q "support code 654321" err.txt || fail "no code found: $err"
    runexe kt-fernlight.exe
    grep -q "no support code given" err.txt || fail "unexpected: $err"
    runexe VarnaskFernlight-123456.exe -code 111222
    grep -q "support code 111222" err.txt || fail "-code not preferred: $err"
    ;;
  log_appends)
    runexe kt-fernlight.exe -log "$(winpath "$work/f.log")"
    runexe kt-fernlight.exe -log="$(winpath "$work/f.log")" -server https://lab.test
    [ -f f.log ] || fail "no log file"
    [ "$(grep -c 'msg="Fernlight starting"' f.log)" -eq 2 ] || fail "not appended: $(cat f.log)"
    grep -q 'level=INFO msg="Fernlight starting" version=0.2.0 server=https://lab.test' f.log || fail "$(cat f.log)"
    grep -q 'msg="Fernlight finished" exitCode=1' f.log || fail "$(cat f.log)"
    ;;
  log_folder_missing)
    runexe kt-fernlight.exe -log "$(winpath "$work/missing/f.log")"
    [ "$rc" -eq 1 ] || fail "exit $rc"
    grep -qi "log" err.txt && fail "complained about the log: $err"
    [ ! -e missing ] || fail "folder created"
    ;;
  chat_child)
    runexe kt-fernlight.exe -chat-window
    [ "$rc" -eq 2 ] || fail "no folder: exit $rc"
    runexe kt-fernlight.exe -chat-window a b
    [ "$rc" -eq 2 ] || fail "two folders: exit $rc"
    [ -z "$err" ] || fail "the chat child printed: $err"
    runexe kt-fernlight.exe -log x.log -chat-window a
    [ "$rc" -eq 2 ] || fail "second argument: exit $rc"
    [ ! -e x.log ] || fail "logged"
    ;;
  gateway_ca_unusable)
    printf 'not a certificate\n' > ca.pem
    runexe kt-fernlight.exe -gateway-ca ca.pem -log "$(winpath "$work/f.log")"
    [ "$rc" -eq 2 ] || fail "exit $rc"
    grep -q 'level=ERROR msg="extra certificate authority not usable" error="no certificate found in ca.pem"' f.log \
      || fail "$(cat f.log)"
    ;;
  *) fail "unknown case $case" ;;
esac
echo "ok: $case"
