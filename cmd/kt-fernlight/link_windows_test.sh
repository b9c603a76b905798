#!/usr/bin/env bash
# Runs the join and link tests of the Windows build under Wine. The development
# server and two CONNECT proxies (one wanting credentials) are Node programs on
# the Linux side; the Windows test program learns their ports and files from the
# environment. Usage: link_windows_test.sh TEST_EXE [GTEST_ARGS...]
set -uo pipefail
exe=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
ds=$root/tools/devserver
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { echo "Z:${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

bash "$ds/ensure.sh" || fail "the development server's packages could not be installed"

# start NAME SCRIPT ARGS... -> the first line NAME printed, in the variable line
start() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.fifo"
  node "$@" >"$work/$name.fifo" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}<"$work/$name.fifo"
  IFS= read -r -t 60 line <&"$fd" || fail "$name did not start: $(cat "$work/$name.err")"
}
field() { node -e 'const v = JSON.parse(process.argv[1])[process.argv[2]]; console.log(v)' "$1" "$2"; }

start devserver "$ds/server.js" --log "$work/devserver.log"
ds_port=$(field "$line" port) ds_ca=$(field "$line" ca)
start proxy "$ds/connect_proxy.js" --log "$work/proxy.log"
proxy_port=$(field "$line" port)
start proxyauth "$ds/connect_proxy.js" --log "$work/proxy-auth.log" --auth tester:s3cret
auth_port=$(field "$line" port)

export FERNLIGHT_DEVSERVER="$ds_port;$(winpath "$ds_ca");$(winpath "$work/devserver.log")"
export FERNLIGHT_CONNECT_PROXY="$proxy_port;$(winpath "$work/proxy.log")"
export FERNLIGHT_CONNECT_PROXY_AUTH="$auth_port;$(winpath "$work/proxy-auth.log")"
"$root/scripts/wine-exec" "$exe" "$@"
