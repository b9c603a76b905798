#!/usr/bin/env bash
# One whole session with the screen shared, under Wine: the development server,
# kt-fernlight.exe on an Xvfb screen (1920x1080) with the test window on it, the
# person (Allow, a chat answer, End session) and Chromium with the viewer page,
# which sees the screen and types into the test window under the input lease.
# Run it inside a network namespace with an interface of its own besides
# loopback (the program offers no loopback candidate); it starts its own Wine
# session. Prints what happened; exits 0 when every step passed.
#   screen_session_windows.sh PROGRAM.exe PERSON.exe TEST_WINDOW.exe DIR [CODE]
# DIR receives the log files and the screenshots (page.png, screen.png).
# FL_SESSION_MODE=clipboard_off (with a code whose session forbids the clipboard)
# checks only that the page's clipboard requests are refused, FL_SESSION_MODE=files_off
# (with a code whose session forbids moving files) only that the file panel refuses
# uploads, new folders, downloads and every administration request, FL_SESSION_MODE=files
# only the file limit's refusals and an upload carried across a dropped connection;
# FL_BENCH_SECONDS is
# the length of the frame-rate measurement (5 s).
# FL_TEST_MFT (the tests' H.264 encoder transform, test_h264_mft.dll) is registered
# into the session's Wine prefix before the program starts; FL_SESSION_MODE=h264
# then checks the H.264 stream from the encoder FL_H264_ENCODER names (hardware
# when FL_H264_HARDWARE is 1; with FL_H264_FAILOVER=1 the stream must start on
# the hardware one, as the program's log tells, and come to that). The transform's
# own log goes to DIR/mft.log, which the page reads for the key picture forced
# after its PLI and, with FL_H264_FAILOVER=1, for the hardware one's key pictures.
# FL_LINK_KBIT caps the namespace's loopback, which carries everything between the
# program, the development server and Chromium, at that rate (tbf), for figures on
# a slow link; FL_LINK_QUEUE, in bytes, sets the cap's queue (else 400 ms of the
# rate). FL_SESSION_MODE=slowlink measures only what a technician feels on that
# link (picture ages, "places" round trips, what the cap dropped, the bit rates set
# on the encoder when FL_TEST_MFT streams; with FL_SLOWLINK_FILES=1 a 1 MB upload and
# download meanwhile).
set -uo pipefail
exe=$1 person=$2 window=$3 dir=$4 code=${5:-123456}
root=$(cd "$(dirname "$0")/../../.." && pwd)
ds=$root/tools/devserver
mkdir -p "$dir"
work=$(cd "$dir" && pwd)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  wine_stop
}
fail() { echo "FAIL: $*"; exit 1; }
source "$root/scripts/wine.sh"
trap cleanup EXIT
wine=$root/scripts/wine-exec

if [ -n "${FL_LINK_KBIT:-}" ]; then
  # Packets of a link's size: tbf drops whatever is larger than its bucket, and the
  # loopback's own packets are up to 64 KiB.
  queue="latency 400ms"
  [ -z "${FL_LINK_QUEUE:-}" ] || queue="limit $FL_LINK_QUEUE"
  ip link set lo mtu 1500 && tc qdisc replace dev lo root tbf rate "${FL_LINK_KBIT}kbit" burst 32kbit $queue ||
    fail "no rate cap on the loopback"
  echo "loopback capped at ${FL_LINK_KBIT} kbit/s${FL_LINK_QUEUE:+, a queue of $FL_LINK_QUEUE bytes}"
fi
program="$work/VarnaskFernlight-$code.exe"
cp "$exe" "$program"
wine_start "$work/wine" || fail "no Wine session"
if [ -n "${FL_TEST_MFT:-}" ]; then
  echo "\$ regsvr32 /s $(basename "$FL_TEST_MFT")   (the tests' H.264 encoder transform, this prefix only)"
  "$wine" regsvr32 /s "$(wine_path "$FL_TEST_MFT")" >"$work/regsvr32.log" 2>&1 ||
    fail "the test encoder transform could not be registered: $(cat "$work/regsvr32.log")"
  export FL_TEST_MFT_LOG
  FL_TEST_MFT_LOG=$(wine_path "$work/mft.log")
  rm -f "$work/mft.log"
fi
rm -f "$work/devserver.log" "$work/fernlight.log" "$work"/*.fifo
. "$ds/start.sh"
devserver_start devserver "$ds/server.js" --log "$work/devserver.log"
port=$(devserver_field "$line" port) ca=$(devserver_field "$line" ca)
# The drive script runs the test window's helper modes through this.
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$wine" "$window" >"$work/test-window"
chmod +x "$work/test-window"

echo "\$ VarnaskFernlight-$code.exe -version"
"$wine" "$program" -version
echo "test window: coloured blocks and a text box at 40,640 of the screen"
"$wine" "$window" show 2>"$work/test-window.err" &
pids+=($!)
echo "\$ VarnaskFernlight-$code.exe -server https://localhost:$port -gateway-ca ca.pem -log fernlight.log"
# Started by the test window's launcher, which keeps the exit code the program ended
# with: on a loaded machine Wine may kill the Unix process after that end.
rm -f "$work/program.exit"
"$wine" "$window" run "$(wine_path "$work/program.exit")" "$(wine_path "$program")" -server "https://localhost:$port" \
  -gateway-ca "$(wine_path "$ca")" -log "$(wine_path "$work/fernlight.log")" >"$work/program.out" 2>"$work/program.err" &
prog=$!
pids+=($prog)
echo "person: waits for the consent question and presses Allow"
"$wine" "$person" "see:Dev Technician" Allow "see:End session" || fail "the person could not allow the session"
session=$(sed -n 's/^[^ ]* session \([^ ]*\) .*/\1/p' "$work/devserver.log" | tail -1)
echo "viewer page: Chromium joins session $session, asks for the input lease, watches and types"
node "$root/tools/webrtc-e2e/wine_viewer_drive.mjs" --port "$port" --session "$session" --shots "$work" \
  --window "$work/test-window" --program "VarnaskFernlight-$code" --bench "${FL_BENCH_SECONDS:-5}" \
  --mode "${FL_SESSION_MODE:-screen}" ${FL_H264_ENCODER:+--encoder "$FL_H264_ENCODER"} \
  ${FL_H264_HARDWARE:+--hardware "$FL_H264_HARDWARE"} ${FL_H264_FAILOVER:+--failover "$FL_H264_FAILOVER"} \
  ${FL_H264_FAILOVER:+--program-log "$work/fernlight.log"} \
  ${FL_TEST_MFT:+--codec h264 --mft-log "$work/mft.log"} \
  ${FL_SLOWLINK_FILES:+--files "$FL_SLOWLINK_FILES"} >"$work/drive.out" 2>"$work/drive.err"
drive=$?
verdict=$(tail -1 "$work/drive.out")
echo "$verdict"
result=$(sed -n 's/^RESULT //p' "$work/drive.out")
node -e '
const r = JSON.parse(process.argv[1] || "{}");
if (r.frames !== undefined) console.log(`frames received: ${r.frames} in ${r.seconds.toFixed(1)} s of the page`);
const h = r.h264;
if (h) console.log(`H.264 on the video track from "${h.encoder}" (hardware ${h.hardware}): ` +
  (h.decoded ? `${h.decoded.framesDecoded} pictures decoded by Chromium, ${h.decoded.keyFramesDecoded} of them key pictures` : "") +
  (h.key ? `; after the page\x27s PLI the key pictures decoded went from ${h.key.keyFramesBefore} to ${h.key.keyFramesAfter} ` +
    `while the pictures went from ${h.key.framesBefore} to ${h.key.framesAfter}` +
    (h.key.forced && h.key.forced.length ? ` (the transform: ${h.key.forced.join("; ")})` : "") : ""));
if (r.input) console.log(`input: typed "${r.input.typed}" into the text box (its box holds it), pointer at ${r.input.cursor} (aimed at ${r.input.target})`);
if (r.screen) console.log(`Xvfb screen: ${r.screen.darkPixelsInTextBox} dark pixels of text in the text box, blocks ${JSON.stringify(r.screen.blocks)}`);
if (r.clipboard) console.log(`clipboard: ${JSON.stringify(r.clipboard)}`);
const f = r.files || {};
if (f.upload) console.log(`file to the computer: ${f.upload.name}, ${f.upload.size} bytes, SHA-256 ${f.upload.sha256} (stopped at ${f.upload.resumedAt} bytes, carried on from there)`);
if (f.download) console.log(`file to the page: ${f.download.name}, ${f.download.size} bytes, SHA-256 ${f.download.sha256}`);
if (f.deleteRefused) console.log(`refused in the file panel: delete ("${f.deleteRefused}")`);
if (f.tooLarge) console.log(`refused in the file panel: one byte over the limit both ways ("${f.tooLarge.download}")`);
if (f.reconnect) console.log(`file to the computer across a dropped connection: ${f.reconnect.name}, ${f.reconnect.size} bytes, SHA-256 ${f.reconnect.sha256} ` +
  `(dropped after ${f.reconnect.droppedAfter} bytes, carried on from ${f.reconnect.resumedFrom} after the page reconnected)`);
if (f.activities) console.log(`file activities at the development server: ${f.activities.map((a) => `${a.direction} ${a.name} ${a.bytes}`).join(", ")}`);
const off = r.filesOff;
if (off) {
  console.log(`refused in the file panel: upload ("${off.upload}"), new folder ("${off.mkdir}"), download ("${off.download}")`);
  console.log(`administration requests: ${off.admin.refused} refused, ${off.admin.unanswered} without an id unanswered; ` +
    `activities at the development server: ${off.activities.map((a) => a.kind).join(", ")}`);
}
if (r.busy) console.log(`busy screen: ${r.busy.pictures} whole pictures for ${r.busy.frameTexts} frame texts (${r.busy.missing} without their picture), ` +
  `the largest ${r.busy.largestPicture} bytes, ${r.busy.sharpRefreshes} sharp refresh(es), sent at quality ${r.busy.quality} as ${r.busy.encoded}`);
if (r.ctrl) console.log(`Ctrl on the computer: ${r.ctrl.whileHeld.replace("ctrl ", "")} while the page held it, ${r.ctrl.afterTheLeaseEnded.replace("ctrl ", "")} once its lease was cleared`);
if (r.latencyMs !== undefined) console.log(`latency: the marker reached the page ${r.latencyMs} ms after the window painted it`);
if (r.bench) console.log(`benchmark (${r.bench.codec === "h264" ? "H.264" : "JPEG"}, ${r.bench.width}x${r.bench.height} screen, encoded ${r.bench.encoded}, the test window animating): ` +
  `${r.bench.fps.toFixed(1)} frames/s, ${r.bench.cpuMsPerFrame === null ? "-" : r.bench.cpuMsPerFrame.toFixed(1)} ms of the program\x27s CPU per frame ` +
  `(under Wine: GDI capture and Wine are not Windows, so these figures say little about a real computer); ` +
  `the stream report: ${r.bench.bitrate ? `streaming at ${r.bench.bitrate} bit/s, ` : ""}at most ${r.bench.sentBpsMax} bit/s sent` +
  (r.bench.rttMs === undefined ? "" : `, round trip ${r.bench.rttMs} ms`));
' "$result"
[ "${FL_SESSION_MODE:-}" != slowlink ] || node "$root/tools/webrtc-e2e/slow_link_report.mjs" run "$work"
[ "$drive" -eq 0 ] || { sed 's/^/  drive: /' "$work/drive.err" | tail -20; fail "the viewer page: $verdict"; }
if [ -f "$work/mft.log" ]; then
  echo "the test encoder transform's log (DIR/mft.log; its bit rates set while streaming in one line a class):"
  tr -d '\r' <"$work/mft.log" | awk '
    / bit rate [0-9]+ peak / && !/ open / { c = $1; n[c]++; r = $4; lo[c] = (n[c] == 1 || r < lo[c]) ? r : lo[c]
      hi[c] = r > hi[c] ? r : hi[c]; last[c] = r; next }
    { seen[$0]++; if (seen[$0] <= 3) print "  " $0 }
    END { for (c in n) printf "  %s %d bit rates set while streaming, %d to %d bit/s, the last %d\n", c, n[c], lo[c], hi[c], last[c] }'
fi

reply="Hello, thank you for helping."
echo "person: reads the technician's hello in the chat window and answers \"$reply\""
"$wine" "$person" "chat-see:Hello, I am here to help." "chat-say:$reply" "chat-see:Thanks, I read: $reply" ||
  fail "the chat exchange"
echo "person: presses End session, then Close"
"$wine" "$person" "End session" "see:The session has ended" Close || fail "the person could not end the session"
wait "$prog"
rc=$?
if [ -s "$work/program.exit" ]; then
  code=$(tr -d '\r\n' <"$work/program.exit")
  [ "$code" = "$rc" ] || echo "(its launcher's Unix process ended with $rc)"
  rc=$code
fi
echo "exit code $rc"
"$wine" "$window" close
grep -qF "\"text\":\"$reply\"" "$work/devserver.log" || fail "the person's reply did not reach the development server"
echo "the person's reply reached the development server"
[ "$rc" -eq 0 ] || fail "kt-fernlight.exe ended with $rc"
echo "PASS: screenshots in $work/page.png and $work/screen.png"
