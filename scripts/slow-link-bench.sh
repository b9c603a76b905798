#!/usr/bin/env bash
# What a technician feels on a slow link, after a Windows build: the screen session
# of scripts/screen-bench.sh in its slowlink form (kt-fernlight.exe under Wine, the
# JPEG path, Chromium on the development server's viewer page) at 1, 3 and 10 Mbit/s
# and unshaped, one session after the other.
#   scripts/slow-link-bench.sh [SECONDS [KBIT...]]
# SECONDS is each run's measurement of pictures and requests (30 s by default), the
# rates are in kbit/s, 0 for unshaped (1000 3000 10000 0 by default).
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
exit $rc
