#!/usr/bin/env bash
# The Windows answerer under Wine streams a recorded H.264 stream and texts to the
# native aiortc offerer on loopback, and reads the offerer's texts back. Runs in the
# Windows tree's tests (scripts/test.sh prepares Wine). Exit 77: aiortc is missing.
#   wine_answerer_test.sh ANSWERER.exe
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
/usr/bin/python3 -c 'import aiortc, av, numpy' 2>/dev/null || { echo "skipped: python3-aiortc, python3-av or numpy missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/record_h264.py" "$work/pictures.h264" --frames 60 || { echo "FAIL: no recording"; exit 1; }
recording="Z:${work//\//\\}\\pictures.h264"
# aiortc itself calls nothing outside this machine, so it needs no namespace here;
# Wine keeps the wineserver that the test script started.
exec /usr/bin/python3 "$here/aiortc_offer.py" --timeout 60 -- "$root/scripts/wine-exec" "$exe" --recorded "$recording"
