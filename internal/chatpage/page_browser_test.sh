#!/bin/sh
# The chat page in headless Chromium (page_browser_test.mjs), inside a network
# namespace with only loopback. Exits 77 (skipped) when the browser, node or
# playwright-core is missing.
#   page_browser_test.sh PAGE.html SCREENSHOT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../../tools/webrtc-e2e
skip() { echo "skipped: $*" >&2; exit 77; }
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v ip >/dev/null || skip "ip not found (iproute2)"
command -v node >/dev/null || skip "node not found"
[ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
[ -d "$e2e/node_modules/playwright-core" ] || skip "playwright-core not installed (run tools/webrtc-e2e/ensure.sh)"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
mkdir -p "$2"
exec "$e2e/isolated.sh" node "$here/page_browser_test.mjs" "$@"
