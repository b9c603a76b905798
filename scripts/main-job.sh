#!/usr/bin/env bash
# The main job: sets up the machine, builds kt-fernlight.exe and runs it under Wine the
# way a person would, as a downloaded file whose name carries the support code, against
# the development support server and gateway (tools/devserver) on this machine. A test
# program plays the person at the window (Allow, an answer to the technician's hello in
# the chat window, then End session), and a lab viewer offers a connection through the
# session's signalling relay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
code=${1:-123456}

prefix=$(scripts/deps.sh | tail -1)
export FERNLIGHT_WINDEPS=$prefix
mkdir -p build
cmake --preset windows >build/windows.configure.log 2>&1 || { cat build/windows.configure.log; exit 1; }
cmake --build --preset windows --target kt-fernlight person | grep -vE '^\[[0-9]+/[0-9]+\] ' || true

demo=$root/build/demo
mkdir -p "$demo"
exe=$demo/VarnaskFernlight-$code.exe
cp build/windows/cmd/kt-fernlight/kt-fernlight.exe "$exe"

bash tools/devserver/ensure.sh
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  wine_stop
}
source scripts/wine.sh
trap cleanup EXIT
wine_start "$demo/wine"

rm -f "$demo/devserver.log" "$demo/fernlight.log" "$demo/ready.json"
node tools/devserver/server.js --log "$demo/devserver.log" --ready "$demo/ready.json" >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/ready.json" ] && break; sleep 0.1; done
port=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).port)' "$demo/ready.json")
ca=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).ca)' "$demo/ready.json")
person=build/windows/cmd/kt-fernlight/testing/person.exe

echo "\$ VarnaskFernlight-$code.exe -version"
scripts/wine-exec "$exe" -version
echo "\$ VarnaskFernlight-$code.exe -server https://localhost:$port -gateway-ca ca.pem -log fernlight.log"
set +e
scripts/wine-exec "$exe" -server "https://localhost:$port" -gateway-ca "$(wine_path "$ca")" \
  -log "$(wine_path "$demo/fernlight.log")" &
program=$!
pids+=($program)
echo "person: waits for the consent question and presses Allow"
scripts/wine-exec "$person" "see:Dev Technician" Allow "see:End session"
session=$(sed -n 's/^[^ ]* session \([^ ]*\) .*/\1/p' "$demo/devserver.log" | tail -1)
echo "viewer: offers a connection in session $session"
node tools/devserver/viewer.js --port "$port" --ca "$ca" --session "$session" --wait 10
reply="Hello, thank you for helping."
echo "person: reads the technician's hello in the chat window and answers \"$reply\""
scripts/wine-exec "$person" "chat-see:Hello, I am here to help." "chat-say:$reply" "chat-see:Thanks, I read: $reply"
echo "person: presses End session, then Close"
scripts/wine-exec "$person" "End session" "see:The session has ended" Close
wait "$program"
rc=$?
set -e
echo "exit code $rc"
echo "--- the chat as the development server saw it"
chatted=$(grep -E '"kind":"chat"|"type":"chat_seen"' "$demo/devserver.log" | sed 's/^[^{]*//')
echo "$chatted"
if grep -qF "\"text\":\"$reply\"" <<<"$chatted"; then
  echo "the person's reply reached the development server"
else
  echo "the person's reply did not reach the development server"
fi
echo "--- fernlight.log"
cat "$demo/fernlight.log" 2>/dev/null || echo "(no log)"
