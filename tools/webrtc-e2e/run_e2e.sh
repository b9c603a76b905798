#!/bin/sh
# One end-to-end test: an offerer (Chromium or aiortc) against an answerer program,
# inside isolated.sh. Exits 77 (CTest's skip code here) when a peer it needs is not
# installed, so that a machine without them skips rather than fails.
#   run_e2e.sh browser|aiortc [offerer options...] -- ANSWERER ARGS...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*" >&2; exit 77; }

[ "$#" -ge 1 ] || { echo "usage: run_e2e.sh browser|aiortc [options] -- ANSWERER ARGS..." >&2; exit 2; }
offerer=$1
shift
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v ip >/dev/null || skip "ip not found (iproute2)"
# Without root the namespaces need a user namespace of their own.
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
case " $* " in *" --relay "*) command -v turnserver >/dev/null || skip "turnserver not found (coturn)" ;; esac
/usr/bin/python3 -c 'import aiortc, av, numpy' 2>/dev/null || skip "python3-aiortc, python3-av or numpy missing"

case $offerer in
browser)
  [ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
  command -v node >/dev/null || skip "node not found"
  [ -d "$here/node_modules/playwright-core" ] || skip "playwright-core not installed (run tools/webrtc-e2e/ensure.sh)"
  exec "$here/isolated.sh" node "$here/browser_offer.mjs" "$@"
  ;;
aiortc)
  exec "$here/isolated.sh" /usr/bin/python3 "$here/aiortc_offer.py" "$@"
  ;;
*)
  echo "run_e2e.sh: unknown offerer $offerer" >&2
  exit 2
  ;;
esac
