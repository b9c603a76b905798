#!/usr/bin/env bash
# Repeats the driver's sessions against the development server that once hung now
# and then (the interrupt, a request withdrawn while asking, End and the interrupt
# during a flood of chat lines) many times, several at once, so that a rare race
# shows. Each run is one test process with a time limit; a run that outlives it is
# reported as a hang (with the stacks of its threads when gdb is there) and ended.
# Not part of scripts/test.sh: it takes minutes and loads the whole machine.
#
#   scripts/stress.sh [-n RUNS] [-j JOBS] [-t SECONDS] [-b TREE] [-f FILTER]...
#
#   -n RUNS     runs of each scenario (300)
#   -j JOBS     runs at once (the number of processors)
#   -t SECONDS  time limit of one run (60)
#   -b TREE     the built tree (build/linux-asan; build it first)
#   -f FILTER   a gtest filter instead of the default scenarios (repeatable)
#
# Ends with one line per scenario and the totals: "stress: N runs, N passed,
# N failed, N hung in S s"; the exit code is 0 only when every run passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

runs=300 jobs=$(nproc) limit=60 tree=build/linux-asan
scenarios=()
while getopts "n:j:t:b:f:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    t) limit=$OPTARG ;;
    b) tree=$OPTARG ;;
    f) scenarios+=("$OPTARG") ;;
    *) sed -n '9,15p' "$0" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(
  DriverDevServer.InterruptStillTellsTheGateway
  DriverDevServer.WithdrawnWhileAsking
  DriverDevServer.ChatFloodStillEndsOnEndAndOnTheInterrupt
)

bin=$root/$tree/cmd/kt-fernlight/program_devserver_test
[ -x "$bin" ] || { echo "no $bin: build the tree first" >&2; exit 2; }
bash tools/devserver/ensure.sh || { echo "the development server's packages are missing" >&2; exit 2; }
# A late touch of a waiter's stack is reported instead of hanging in the sanitizer tree.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1}

mkdir -p build
out=$(mktemp -d "$root/build/stress.XXXXXX")

# The helpers a run started (the development server, by id), so that a run that
# died or hung leaves none behind.
children() { ps -o pid= --ppid "$1" 2>/dev/null | tr -s ' \n' ' '; }
stop_helpers() {
  local k
  for k in $1; do
    # Still the same helper: started from this tree.
    grep -qs "$root" "/proc/$k/cmdline" && kill -TERM "$k" 2>/dev/null
  done
}

# one SCENARIO N: one run; prints "pass|fail|hang SCENARIO [LOG]".
one() {
  local scenario=$1 n=$2 log="$out/$1.$2.log" tmp="$out/tmp.$1.$2" pid kids="" ticks=0 start rc
  mkdir -p "$tmp"
  TMPDIR=$tmp "$bin" --gtest_filter="$scenario" >"$log" 2>&1 &
  pid=$!
  start=$SECONDS
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - start)) -lt "$limit" ]; do
    ((ticks++ % 5 == 0)) && kids="$kids $(children "$pid")"
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kids="$kids $(children "$pid")"
    if command -v gdb >/dev/null; then
      { echo "== hung after ${limit} s: stacks"; timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1; } \
        >>"$log"
    fi
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    stop_helpers "$kids"
    rm -rf "$tmp"
    echo "hang $scenario $log"
    return
  fi
  wait "$pid"
  rc=$?
  stop_helpers "$kids"
  rm -rf "$tmp"
  if [ "$rc" -eq 0 ]; then
    rm -f "$log"
    echo "pass $scenario"
  else
    echo "fail $scenario $log"
  fi
}
export -f one children stop_helpers
export bin out limit root

echo "stress: ${#scenarios[@]} scenarios x $runs runs, $jobs at once, ${limit} s each, tree $tree; logs in $out"
began=$SECONDS
for s in "${scenarios[@]}"; do
  for ((i = 1; i <= runs; i++)); do printf '%s %s\n' "$s" "$i"; done
done | xargs -P "$jobs" -n 2 bash -c 'one "$0" "$1"' >"$out/results"
took=$((SECONDS - began))

for s in "${scenarios[@]}"; do
  printf '%-60s pass %4d  fail %4d  hang %4d\n' "$s" \
    "$(grep -c "^pass $s\$" "$out/results")" "$(grep -c "^fail $s " "$out/results")" \
    "$(grep -c "^hang $s " "$out/results")"
done
grep -E '^(fail|hang) ' "$out/results" | head -20
total=$(wc -l <"$out/results")
passed=$(grep -c '^pass ' "$out/results")
failed=$(grep -c '^fail ' "$out/results")
hung=$(grep -c '^hang ' "$out/results")
echo "stress: $total runs, $passed passed, $failed failed, $hung hung in $took s"
[ "$passed" -eq "$total" ] && [ "$total" -eq $((runs * ${#scenarios[@]})) ]
