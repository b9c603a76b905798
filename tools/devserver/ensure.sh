#!/usr/bin/env bash
# Installs the development server's packages (from package-lock.json) when they
# are missing, so that tests can start it. Quiet unless something goes wrong.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/ws" ]; then
  npm ci --prefix "$here" --no-audit --no-fund --loglevel=error >/dev/null
fi
