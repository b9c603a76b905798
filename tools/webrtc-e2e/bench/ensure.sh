#!/usr/bin/env bash
# Installs the benchmarks' packages when they are missing: playwright-core through
# the parent folder's ensure.sh, node-datachannel (libdatachannel, with its Linux
# build inside the npm package) from this folder's package-lock.json. Quiet unless
# something goes wrong.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../ensure.sh"
if [ ! -d "$here/node_modules/node-datachannel" ]; then
  npm ci --prefix "$here" --no-audit --no-fund --loglevel=error >/dev/null
fi
