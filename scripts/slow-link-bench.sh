#!/usr/bin/env bash
# What a technician feels on a slow link, after a Windows build, on both roads of the
# screen: kt-fernlight.exe under Wine at 1920x1080 (the test window's dense text moving
# every 100 ms, a clock painted with each move), Chromium on the development server's
# viewer page, the namespace's loopback capped at the link's rate with a queue of
# about 50 packets (75,000 bytes), shared both ways. The JPEG road is what Wine
# streams by itself; for the H.264 road the tests' encoder transform is registered in
# the session's prefix and its hardware class streams. Each picture's age is read from
# the clock it shows (a JPEG picture on arrival, a video picture when Chromium
# presents it). With files, a 1 MB upload and then a 1 MB download (one chunk in
# flight) start with the measurement, each checked by SHA-256.
#
# Each run prints pictures a second, the pictures' age at p50, p95 and the largest,
# the packets the cap sent and dropped over the measurement (tc -s), the files'
# speeds, and on the H.264 road the bit rates the program set on the transform (its
# log, each line timed as it appears: the largest, the median over the second half
# and one every 5 s) and the key pictures it was made to force. The end is a table,
# one line per road, link and files, with the medians of the repetitions.
#
#   scripts/slow-link-bench.sh [--roads jpeg,h264] [--rates 1000,3000,10000,0]
#       [--files off,on] [--runs ROAD:KBIT:FILES,...|must-show] [--seconds 60]
#       [--repeat 1] [--parallel 1] [--out DIR]
#   scripts/slow-link-bench.sh SECONDS [KBIT...]      (the old form: both roads, both
#                                                      file modes)
# Rates are in kbit/s, 0 for unshaped; each road runs at each rate with and without
# files (as --files says), or --runs names the combinations themselves (h264:3000:on),
# must-show those the rate control is judged by: H.264 unshaped and at 3 Mbit/s without
# files, at 3 and 10 Mbit/s with them; JPEG unshaped and at 3 Mbit/s without and with
# files, at 1 Mbit/s without. --repeat N runs each combination N times, one repetition
# of the whole set after the other (medians of three: --repeat 3).
# --parallel N lets N sessions run at once, each in network and process namespaces,
# a Wine prefix and an Xvfb screen of its own: quicker, but they share the
# processors, and Wine's capture and the encoder are heavy, so the figures of
# parallel runs are worse than those of runs one at a time. --out keeps each run's
# folder (logs, the viewer's RESULT, the transform's log) under DIR (by default
# build/slow-link-bench/TIME). Exits 1 when a run failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
B=$root/build/windows/cmd/kt-fernlight
roads=jpeg,h264 rates=1000,3000,10000,0 files=off,on seconds=60 repeat=1 parallel=1 out= runs=
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
  [ "$#" -eq 0 ] || rates=$(IFS=,; echo "$*")
  set --
fi
while [ "$#" -gt 0 ]; do
  [ "$#" -ge 2 ] || [[ "$1" != --* ]] || [ "$1" = --help ] || { echo "slow link bench: $1 wants a value" >&2; exit 2; }
  case "$1" in
    --roads) roads=$2 ;;
    --rates) rates=$2 ;;
    --files) files=$2 ;;
    --runs) runs=$2 ;;
    --seconds) seconds=$2 ;;
    --repeat) repeat=$2 ;;
    --parallel) parallel=$2 ;;
    --out) out=$2 ;;
    *) echo "usage: slow-link-bench.sh [--roads jpeg,h264] [--rates KBIT,...] [--files off,on] [--seconds S]" \
      "[--runs ROAD:KBIT:FILES,...|must-show] [--repeat N] [--parallel N] [--out DIR]" >&2; exit 2 ;;
  esac
  shift 2
done
IFS=, read -ra roads <<<"$roads"
IFS=, read -ra rates <<<"$rates"
IFS=, read -ra files <<<"$files"
[ "$runs" != must-show ] ||
  runs=h264:0:off,h264:3000:off,h264:3000:on,h264:10000:on,jpeg:0:off,jpeg:0:on,jpeg:3000:off,jpeg:3000:on,jpeg:1000:off
combos=()
if [ -n "$runs" ]; then
  IFS=, read -ra combos <<<"$runs"
  roads=() rates=() files=()
  for c in "${combos[@]}"; do
    [[ "$c" =~ ^([a-z0-9]+):([^:]+):([^:]+)$ ]] || { echo "slow link bench: --runs takes ROAD:KBIT:FILES, not $c" >&2; exit 2; }
    roads+=("${BASH_REMATCH[1]}") rates+=("${BASH_REMATCH[2]}") files+=("${BASH_REMATCH[3]}")
  done
else
  for road in "${roads[@]}"; do
    for k in "${rates[@]}"; do
      for f in "${files[@]}"; do combos+=("$road:$k:$f"); done
    done
  done
fi
for r in "${roads[@]}"; do [[ "$r" =~ ^(jpeg|h264)$ ]] || { echo "slow link bench: no road $r" >&2; exit 2; }; done
for k in "${rates[@]}"; do [[ "$k" =~ ^[0-9]+$ ]] || { echo "slow link bench: rate $k is not kbit/s" >&2; exit 2; }; done
for f in "${files[@]}"; do [[ "$f" =~ ^(on|off)$ ]] || { echo "slow link bench: --files takes off and on" >&2; exit 2; }; done
[[ "$seconds$repeat$parallel" =~ ^[0-9]+$ ]] && [ "$repeat" -ge 1 ] && [ "$parallel" -ge 1 ] ||
  { echo "slow link bench: --seconds, --repeat and --parallel take whole numbers" >&2; exit 2; }

need=("$B/kt-fernlight.exe" "$B/testing/person.exe" "$B/testing/test_window.exe")
[[ " ${roads[*]} " != *" h264 "* ]] || need+=("$B/testing/test_h264_mft.dll")
for f in "${need[@]}"; do [ -f "$f" ] || { echo "slow link bench: $f is not built"; exit 1; }; done
[ -d "$root/tools/webrtc-e2e/node_modules/playwright-core" ] || bash "$root/tools/webrtc-e2e/ensure.sh"
bash "$root/tools/devserver/ensure.sh"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
out=${out:-$root/build/slow-link-bench/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# One session: road, kbit, files, repetition; its folder is $out/NAME.
run() {
  local road=$1 kbit=$2 f=$3 rep=$4
  local dir=$out/$road-$kbit-files$f-$rep
  rm -rf "$dir"
  mkdir -p "$dir"
  printf '{"road":"%s","kbit":%s,"files":"%s","rep":%s,"seconds":%s}\n' "$road" "$kbit" "$f" "$rep" "$seconds" \
    >"$dir/run.json"
  (
    export FL_BENCH_SECONDS=$seconds FL_SESSION_MODE=slowlink FL_LINK_QUEUE=75000
    [ "$kbit" = 0 ] || export FL_LINK_KBIT=$kbit
    [ "$f" = off ] || export FL_SLOWLINK_FILES=1
    if [ "$road" = h264 ]; then
      # As program.screen_session_h264 has it: Wine names either class by its fallback.
      export FL_TEST_MFT=$B/testing/test_h264_mft.dll FL_H264_ENCODER="H.264 encoder" FL_H264_HARDWARE=1
    fi
    "$root/tools/webrtc-e2e/isolated.sh" sh "$root/tools/webrtc-e2e/with_veth.sh" bash \
      "$root/cmd/kt-fernlight/testing/screen_session_windows.sh" "$B/kt-fernlight.exe" "$B/testing/person.exe" \
      "$B/testing/test_window.exe" "$dir/session"
  ) >"$dir/console.txt" 2>&1
  local st=$?
  # The session's Wine prefix is about 700 MB and nothing reads it afterwards: the full
  # matrix of three repetitions kept them all would fill tens of gigabytes.
  rm -rf "$dir/session/wine"
  return $st
}
# What one run printed, once it is done.
report() {
  local dir=$1 rc=$2
  local label
  label=$(node -e 'const m = require(process.argv[1]); console.log(`${m.road === "h264" ? "H.264" : "JPEG"}, ` +
    `${m.kbit ? m.kbit / 1000 + " Mbit/s" : "unshaped"}, ${m.files === "on" ? "a 1 MB file each way" : "no files"}, ` +
    `run ${m.rep}`)' "$dir/run.json")
  echo "== $label ($(basename "$dir"), $(($(stat -c %Y "$dir/console.txt") - $(stat -c %Y "$dir/run.json"))) s)"
  node "$root/tools/webrtc-e2e/slow_link_report.mjs" run "$dir/session"
  if [ "$rc" -ne 0 ]; then
    grep -E '^(FAIL|  drive: )' "$dir/console.txt" | tail -8
    echo "(run failed with $rc: $dir/console.txt)"
  fi
}

jobs_=()
for rep in $(seq 1 "$repeat"); do
  for c in "${combos[@]}"; do jobs_+=("${c//:/ } $rep"); done
done
echo "slow link bench: ${#jobs_[@]} runs of $seconds s, $parallel at a time, into $out"
start=$(date +%s)
rc=0
declare -A running=()
finish() {  # waits for one running session and prints it
  local pid st=0
  wait -n -p pid "${!running[@]}" || st=$?
  report "${running[$pid]}" "$st"
  [ "$st" -eq 0 ] || rc=1
  unset "running[$pid]"
}
for j in "${jobs_[@]}"; do
  read -r road k f rep <<<"$j"
  while [ "${#running[@]}" -ge "$parallel" ]; do finish; done
  run "$road" "$k" "$f" "$rep" &
  running[$!]=$out/$road-$k-files$f-$rep
done
while [ "${#running[@]}" -gt 0 ]; do finish; done

echo "== medians of $repeat run(s) a line, $seconds s each, $(( ($(date +%s) - start) / 60 )) min in all" \
  "(ages of H.264 pictures when shown, of JPEG pictures on arrival; dropped: of the packets the cap was given)"
dirs=()
for j in "${jobs_[@]}"; do
  read -r road k f rep <<<"$j"
  dirs+=("$out/$road-$k-files$f-$rep")
done
node "$root/tools/webrtc-e2e/slow_link_report.mjs" table "${dirs[@]}"
exit $rc
