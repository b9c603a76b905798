#!/usr/bin/env bash
# Runs kt-fernlight.exe under Wine as a person or a script would and checks what it
# prints, writes and exits with. The person at the window is the test program
# PERSON; the support server is the development server on the Linux side.
# Usage: program_windows_test.sh EXE CASE PERSON
set -uo pipefail
exe=$1 case=$2 person=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
wine=$here/scripts/wine-exec
ds=$here/tools/devserver
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$exe" "$work/kt-fernlight.exe"
cd "$work"
winpath() { echo "Z:${1//\//\\}"; }

fail() { echo "FAIL: $*"; exit 1; }
# On a busy machine Wine now and then never starts a process: its loader or its
# connection to the wineserver gives up, with at most a line of its own. Such a run is
# made once more, and said in the test's output; a program that started is never
# run again, however it ended, since ending with 1 and printing nothing is also how
# the windowed program ends on an ordinary failure. The program runs with Wine's
# trace of the modules it loads (kept apart from what it writes itself): a process
# Wine created loads its own image first (Wine's own programs, which a new wineserver
# starts, have other names).
again=()
run_again() {  # run_again WHAT: says that WHAT is run once more
  again+=("$1")
  echo "run again: $1"
}
trace=-all,+loaddll
# What the program wrote to its standard error (err.txt): its error output, Wine's
# trace (wine.txt) taken out.
program_err() { grep -v ':trace:loaddll:' wine.txt >err.txt 2>/dev/null; cat err.txt; }
# created NAME: whether Wine loaded the image NAME; its trace has
# Loaded L"Z:\\...\\NAME" at ADDRESS (backslashes doubled).
created() { grep -qiF "\\\\${1##*/}\" at " wine.txt 2>/dev/null; }
started() {  # started LOG: how many times the program began a log there
  local n
  n=$(grep -c 'msg="Fernlight starting"' "$1" 2>/dev/null)
  echo "${n:-0}"
}
log_of() {  # log_of ARGS...: the Unix path of the log the arguments name; none without -log
  local log=
  while [ $# -gt 0 ]; do
    case $1 in
      -log) log=${2:-}; shift ;;
      -log=*) log=${1#-log=} ;;
    esac
    shift
  done
  [ -n "$log" ] || return 0
  case $log in
    Z:*) log=${log#Z:}; echo "${log//\\//}" ;;
    /*) echo "$log" ;;
    *) echo "$work/$log" ;;
  esac
}
# Whether Wine did not start the program NAME: it created no process, and the log
# the run names (LOG, with BEFORE first records before it) has no new first record.
not_started() {  # not_started NAME LOG BEFORE
  ! created "$1" && { [ -z "$2" ] || [ "$(started "$2")" -eq "$3" ]; }
}
runexe() {  # runexe NAME ARGS... -> sets rc, out, err
  local log before try
  log=$(log_of "$@")
  for try in 1 2; do
    before=$(started "$log")
    WINEDEBUG=$trace "$wine" "$@" >out.txt 2>wine.txt
    rc=$?
    program_err >/dev/null
    # Wine's own end, with nothing written but Wine's lines, and no process.
    if [ "$try" -eq 1 ] && [ "$rc" -eq 1 ] && [ ! -s out.txt ] && ! grep -qv '^wine: ' err.txt &&
      not_started "$1" "$log" "$before"; then
      run_again "$*: Wine did not start it (exit code 1, no process; it said: $(cat err.txt))"
      continue
    fi
    break
  done
  out=$(cat out.txt)
  err=$(cat err.txt)
}
# session STEPS -- NAME ARGS...: runs the program while the person does STEPS
# (button labels, or see:TEXT); sets rc, out, err. The program logs to a file of the
# session's own unless the case gives -log: its first record shows that it started.
# A session whose program Wine did not start (the person then waits for a window that
# never comes), or whose person Wine did not start (it says nothing at all), is run
# once more, as the test command does for the test programs Wine did not start.
runs=0
session() {
  local steps=() args p prc log unix before try
  while [ "$1" != "--" ]; do steps+=("$1"); shift; done
  shift
  args=("$@")
  log=
  for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
      -log) log=${args[i + 1]:-} ;;
      -log=*) log=${args[i]#-log=} ;;
    esac
  done
  if [ -z "$log" ]; then
    runs=$((runs + 1))
    log=$(winpath "$work/session-$runs.log")
    args+=(-log "$log")
  fi
  unix=${log#Z:}
  unix=${unix//\\//}
  for try in 1 2; do
    before=$(started "$unix")
    WINEDEBUG=$trace "$wine" "${args[@]}" >out.txt 2>wine.txt &
    p=$!
    pids+=("$p")
    "$wine" "$person" "${steps[@]}" 2>person.txt
    prc=$?
    [ "$prc" -eq 0 ] && break
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    # The person always names the step it could not do.
    if [ "$try" -eq 1 ] && ! grep -q '^person: ' person.txt; then
      run_again "the session of ${args[*]}: Wine did not start the person (it said: $(cat person.txt))"
      continue
    fi
    # A log that cannot be written (log_folder_missing) holds no first record either.
    if [ "$try" -eq 1 ] && not_started "${args[0]}" "$unix" "$before"; then
      run_again "the session of ${args[*]}: Wine did not start the program (no process, no first log record; it said: $(program_err))"
      continue
    fi
    fail "$(cat person.txt); the program said: $(program_err); its log: $(tail -20 "$unix" 2>/dev/null)"
  done
  wait "$p"
  rc=$?
  out=$(cat out.txt)
  err=$(program_err)
}
devserver() {  # starts the development server; sets ds_url and ds_ca (a Windows path)
  bash "$ds/ensure.sh" || fail "the development server's packages could not be installed"
  . "$ds/start.sh"
  devserver_start devserver "$ds/server.js" --log "$work/devserver.log"
  ds_url="https://localhost:$(devserver_field "$line" port)"
  ds_ca=$(winpath "$(devserver_field "$line" ca)")
}
joined() { grep -c "join code $1 " "$work/devserver.log"; }
unreachable=(-server https://localhost:1)
reach="Fernlight could not reach your IT support."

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
    devserver
    lab=(-server "$ds_url" -gateway-ca "$ds_ca")
    cp kt-fernlight.exe VarnaskFernlight-123456.exe
    session Refuse Close -- VarnaskFernlight-123456.exe "${lab[@]}"
    [ "$(joined 123456)" -eq 1 ] || fail "no join with 123456: $(cat "$work/devserver.log")"
    cp kt-fernlight.exe "varnaskfernlight 654321 (2).exe"
    session "see:That code is not right" Close -- "varnaskfernlight 654321 (2).exe" "${lab[@]}"
    [ "$(joined 654321)" -eq 1 ] || fail "no join with 654321"
    session "see:Type the 6 digit code" Close -- kt-fernlight.exe "${lab[@]}"
    session "see:That code is not right" Close -- VarnaskFernlight-123456.exe -code 111222 "${lab[@]}"
    [ "$(joined 111222)" -eq 1 ] || fail "-code not preferred"
    [ "$(joined 123456)" -eq 1 ] || fail "the file name's code was used too"
    ;;
  log_appends)
    session Close -- kt-fernlight.exe "${unreachable[@]}" -log "$(winpath "$work/f.log")"
    session Close -- kt-fernlight.exe -log="$(winpath "$work/f.log")" -server https://localhost:1/
    [ -f f.log ] || fail "no log file"
    [ "$(grep -c 'msg="Fernlight starting"' f.log)" -eq 2 ] || fail "not appended: $(cat f.log)"
    grep -q 'level=INFO msg="Fernlight starting" version=0.2.0 server=https://localhost:1/' f.log || fail "$(cat f.log)"
    grep -q 'msg="Fernlight finished" exitCode=1' f.log || fail "$(cat f.log)"
    ;;
  log_folder_missing)
    session Close -- kt-fernlight.exe "${unreachable[@]}" -log "$(winpath "$work/missing/f.log")"
    [ "$rc" -eq 1 ] || fail "exit $rc"
    grep -qi "log" err.txt && fail "complained about the log: $err"
    [ ! -e missing ] || fail "folder created"
    ;;
  session_consent_end)
    devserver
    session "see:Dev Technician" Allow "End session" "see:The session has ended" Close -- \
      kt-fernlight.exe -server "$ds_url" -gateway-ca "$ds_ca" -code 123456 -log "$(winpath "$work/f.log")"
    [ "$rc" -eq 0 ] || fail "exit $rc: $(cat f.log)"
    grep -q 'msg="the person allowed the session"' f.log || fail "$(cat f.log)"
    grep -q 'msg="Fernlight finished" exitCode=0' f.log || fail "$(cat f.log)"
    ;;
  chat_exchange)
    # No first line from the technician: the Chat button opens the conversation, the
    # person's line goes to the gateway, and the technician's answer shows.
    devserver
    said="Hello, is anyone there?"
    session "see:Dev Technician" Allow Chat "chat-see:Type a message to Dev Technician here." "chat-say:  $said " \
      "chat-see:Thanks, I read: $said" "End session" "see:The session has ended" Close -- \
      kt-fernlight.exe -server "$ds_url" -gateway-ca "$ds_ca" -code 121212 -log "$(winpath "$work/f.log")"
    [ "$rc" -eq 0 ] || fail "exit $rc: $(cat f.log)"
    grep -q "\"kind\":\"chat\",\"conn\":[0-9]*,\"text\":\"$said\"" devserver.log || fail "not received: $(cat devserver.log)"
    grep -q '"type":"chat_seen","binary":false,"chatId":1}' devserver.log || fail "no chat_seen: $(cat devserver.log)"
    ! grep -q 'the chat window cannot be shown' f.log || fail "$(cat f.log)"
    ;;
  server_unreachable)
    session "see:$reach" Close -- kt-fernlight.exe "${unreachable[@]}" -code 123456 -log "$(winpath "$work/f.log")"
    [ "$rc" -eq 1 ] || fail "exit $rc"
    grep -q 'level=ERROR msg="could not join"' f.log || fail "$(cat f.log)"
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
if [ ${#again[@]} -gt 0 ]; then
  echo "ok: $case (runs made again since Wine did not start them, as said above: ${#again[@]})"
else
  echo "ok: $case"
fi
