#!/bin/sh
# Runs one of the shaped-link tools inside isolated.sh (README.md of the parent
# folder):
#   run_bench.sh link-test                    the rig's own check (CTest)
#   run_bench.sh nack-test [options] -- ANSWERER...  loss repaired by NACK (CTest)
#   run_bench.sh pli-test [options] -- ANSWERER...   a key frame on the viewer's PLI (CTest)
#   run_bench.sh nack [--quick] [options] -- ANSWERER...  frame rate and gaps at a loss
#   run_bench.sh link [--quick] [options]     send-side estimate over the shaped link
#   run_bench.sh ldc [--quick] [options]      set-up and throughput against libdatachannel
#   run_bench.sh feel [--quick] [options] -- ANSWERER...  picture ages on the H.264 path at 1, 3, 10 Mbit/s
# A machine without what a tool needs skips it: exit 77 for the test, 0 with a
# "skipped" line for the benchmarks (the test command runs them and judges nothing).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" -ge 1 ] || { echo "usage: run_bench.sh link-test|nack-test|pli-test|nack|link|ldc|feel [options]" >&2; exit 2; }
tool=$1
shift
skip() {
  echo "$tool: skipped: $*"
  case $tool in link-test | nack-test | pli-test) exit 77 ;; esac
  exit 0
}
command -v unshare >/dev/null || skip "unshare not found (util-linux)"
command -v node >/dev/null || skip "node not found"
# The veth pair and the rate cap need root in the namespace: real root, or a user
# namespace of the test's own.
[ "$(id -u)" -eq 0 ] || export FL_E2E_USERNS=1
case $tool in
link-test) exec "$here/../isolated.sh" node "$here/shaped_link_test.mjs" "$@" ;;
link | ldc | nack | feel | nack-test | pli-test)
  [ -x "${FL_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium not found"
  command -v npm >/dev/null || skip "npm not found"
  "$here/ensure.sh" || skip "node packages could not be installed"
  case $tool in
  nack-test | pli-test) exec "$here/../isolated.sh" node "$here/${tool%-test}_test.mjs" "$@" ;;
  *) exec "$here/../isolated.sh" node "$here/${tool}_bench.mjs" "$@" ;;
  esac
  ;;
*)
  echo "run_bench.sh: unknown tool $tool" >&2
  exit 2
  ;;
esac
