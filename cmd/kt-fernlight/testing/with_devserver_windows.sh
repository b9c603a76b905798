#!/usr/bin/env bash
# Runs a Windows test program of the session (join, link, start-up) under Wine. The development
# server and two CONNECT proxies (one wanting credentials) are Node programs on
# the Linux side; the Windows test program learns their ports and files from the
# environment. Usage: with_devserver_windows.sh TEST_EXE [GTEST_ARGS...]
set -uo pipefail
exe=$1
shift
root=$(cd "$(dirname "$0")/../../.." && pwd)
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

. "$ds/start.sh"

devserver_start devserver "$ds/server.js" --log "$work/devserver.log"
ds_port=$(devserver_field "$line" port) ds_ca=$(devserver_field "$line" ca)
devserver_start proxy "$ds/connect_proxy.js" --log "$work/proxy.log"
proxy_port=$(devserver_field "$line" port)
devserver_start proxyauth "$ds/connect_proxy.js" --log "$work/proxy-auth.log" --auth tester:s3cret
auth_port=$(devserver_field "$line" port)

export FERNLIGHT_DEVSERVER="$ds_port;$(winpath "$ds_ca");$(winpath "$work/devserver.log")"
export FERNLIGHT_CONNECT_PROXY="$proxy_port;$(winpath "$work/proxy.log")"
export FERNLIGHT_CONNECT_PROXY_AUTH="$auth_port;$(winpath "$work/proxy-auth.log")"
"$root/scripts/wine-exec" "$exe" "$@"
