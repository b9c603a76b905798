#!/bin/sh
# Runs viewer_page_test inside isolated.sh with an interface of its own (one end of
# a veth pair; this kernel has no dummy interfaces): the
# screen media hub gathers no loopback candidates, so the program and Chromium
# meet on 10.77.0.1, which never leaves the namespace. Exits 77 (skipped) when
# Chromium, node or playwright-core is missing.
#   viewer_page_test.sh TEST_PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here
. "$e2e/browser_check.sh"
exec "$here/isolated.sh" sh "$here/with_veth.sh" "$@"
