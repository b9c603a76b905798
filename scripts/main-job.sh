#!/usr/bin/env bash
# The main job: sets up the machine, builds kt-fernlight.exe and runs it under Wine the
# way a person would, as a downloaded file whose name carries the support code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
code=${1:-123456}

prefix=$(scripts/deps.sh | tail -1)
export FERNLIGHT_WINDEPS=$prefix
mkdir -p build
cmake --preset windows >build/windows.configure.log 2>&1 || { cat build/windows.configure.log; exit 1; }
cmake --build --preset windows --target kt-fernlight | grep -vE '^\[[0-9]+/[0-9]+\] ' || true

demo=$root/build/demo
mkdir -p "$demo"
exe=$demo/VarnaskFernlight-$code.exe
cp build/windows/cmd/kt-fernlight/kt-fernlight.exe "$exe"

source scripts/wine.sh
trap wine_stop EXIT
wine_start "$demo/wine"

echo "\$ VarnaskFernlight-$code.exe -version"
scripts/wine-exec "$exe" -version
echo "\$ VarnaskFernlight-$code.exe -log fernlight.log"
rm -f "$demo/fernlight.log"
set +e
scripts/wine-exec "$exe" -log "$(wine_path "$demo/fernlight.log")"
rc=$?
set -e
echo "exit code $rc"
echo "--- fernlight.log"
cat "$demo/fernlight.log" 2>/dev/null || echo "(no log)"
