#!/usr/bin/env bash
# Installs the browser driver's package (playwright-core, from package-lock.json)
# when it is missing, so that the end-to-end tests can start Chromium. Quiet unless
# something goes wrong.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
  npm ci --prefix "$here" --no-audit --no-fund --loglevel=error >/dev/null
fi
