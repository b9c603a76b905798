# Sourced by the browser tests' wrappers, with e2e set to this folder: exits 77
# (skipped) when Chromium, node or playwright-core is missing, and asks isolated.sh
# for a user namespace when not run as root.
skip() { echo "skipped: $*" >&2; exit 77; }
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v ip >/dev/null || skip "ip not found (iproute2)"
command -v node >/dev/null || skip "node not found"
[ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
[ -d "$e2e/node_modules/playwright-core" ] || skip "playwright-core not installed (run tools/webrtc-e2e/ensure.sh)"
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
