#!/usr/bin/env bash
# What a technician feels on a slow link, after a Windows build: the screen session
# of scripts/screen-bench.sh in its slowlink form (kt-fernlight.exe under Wine, the
# JPEG path, Chromium on the development server's viewer page) at 1, 3 and 10 Mbit/s
# and unshaped, one session after the other; then, after a native build too, the H.264
# path on the same rates (build/linux/bench/webrtc_feel_bench: the native answerer's
# pictures to Chromium over the shaped link of tools/webrtc-e2e/bench).
#   scripts/slow-link-bench.sh [SECONDS [KBIT...]]
# SECONDS is each run's measurement of pictures and requests (30 s by default; the
# H.264 runs measure 20 s whatever it is), the rates are in kbit/s, 0 for unshaped
# (1000 3000 10000 0 by default).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift
rates=("$@")
[ "${#rates[@]}" -gt 0 ] || rates=(1000 3000 10000 0)
rc=0
for k in "${rates[@]}"; do
  if [ "$k" = 0 ]; then
    echo "== JPEG under Wine, unshaped"
    "$root/scripts/screen-bench.sh" "$seconds" slowlink || rc=1
  else
    echo "== JPEG under Wine, $k kbit/s"
    "$root/scripts/screen-bench.sh" "$seconds" slowlink "$k" || rc=1
  fi
done
feel=$root/build/linux/bench/webrtc_feel_bench
if [ -x "$feel" ]; then
  for k in "${rates[@]}"; do
    echo "== H.264, native answerer to Chromium, ${k} kbit/s (0: unshaped)"
    "$feel" --kbit "$k" | grep -v '^feel:' || rc=1
  done
else
  echo "== H.264: $feel is not built (a native build makes it)"
fi
exit $rc
