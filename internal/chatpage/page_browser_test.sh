#!/bin/sh
# The chat page in headless Chromium (page_browser_test.mjs), inside a network
# namespace with only loopback. Exits 77 (skipped) when the browser, node or
# playwright-core is missing.
#   page_browser_test.sh PAGE.html SCREENSHOT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../../tools/webrtc-e2e
. "$e2e/browser_check.sh"
mkdir -p "$2"
exec "$e2e/isolated.sh" node "$here/page_browser_test.mjs" "$@"
