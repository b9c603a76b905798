#!/usr/bin/env bash
# Runs every test: sets up the machine (scripts/deps.sh), builds the native, sanitizer,
# fuzzing and Windows trees, runs the native tests, the Windows tests under Wine, the
# fuzzers for a bounded time and the benchmarks once, briefly. Each tree's tests run beside
# the next tree's build. Prints the time of each stage as it ends and all of them before
# the totals, which come last.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FERNLIGHT_FUZZ_SECONDS:-30}
started=$SECONDS

# The processor time (user and system) of the programs the script has waited for, in
# whole seconds, into $cpu: beside the wall time it tells what a stage costs on fewer
# cores. `times` must run in this shell, not in a subshell of its own.
mkdir -p build
# The build lane keeps its own times: the file is named after the shell that asks.
cpu_now() {
  local f=build/.times.$BASHPID
  times >"$f"
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] }
    printf "%d", n }' "$f")
  rm -f "$f"
}

stage_times=() stage_note=
timed() {  # timed LABEL COMMAND...: runs COMMAND, prints and keeps how long it took
  local label=$1 t0=$SECONDS c0 rc line
  cpu_now
  c0=$cpu
  stage_note=
  shift
  "$@"
  rc=$?
  cpu_now
  line=$(printf '%-22s %5d s   (processor %5d s)%s' "$label" $((SECONDS - t0)) $((cpu - c0)) "$stage_note")
  echo "-- time: $line"
  stage_times+=("$line")
  return $rc
}

deps() { prefix=$(scripts/deps.sh | tail -1); }
timed deps deps || { echo "dependency set-up failed" >&2; exit 1; }
export FERNLIGHT_WINDEPS=$prefix

passed=0 failed=0 failures=() retries=()
record() {  # record NAME RC
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failures+=("$1")
  fi
  return 0
}

# The compiler cache's counters (hits, misses, compiles it could not cache) through the
# tree's launcher, which knows where the cache is. Other builds may share the cache, so a
# build's figures are the difference from before to after it.
cache_hits=0 cache_misses=0 cache_other=0
ccache_counts() {  # ccache_counts PRESET: prints "hits misses uncacheable", or nothing
  local launch=build/$1/ccache-launch
  [ -x "$launch" ] || return 0
  "$launch" --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
    $1 == "cache_miss" { miss += $2 }
    $1 ~ /^(unsupported_|could_not_use_|compiler_produced_|bad_compiler_arguments|multiple_source_files|output_to_stdout|no_input_file|called_for_preprocessing)/ { other += $2 }
    END { if (NR) printf "%d %d %d\n", hit, miss, other }'
}
cache_rate() {  # cache_rate HITS MISSES UNCACHEABLE: the note beside a stage's times
  awk -v h="$1" -v m="$2" -v o="$3" 'BEGIN {
    printf "   ccache %.1f%% hits (%d hits, %d misses, %d uncacheable)", h + m ? 100 * h / (h + m) : 0, h, m, o }'
}

build() {  # build PRESET
  echo "== build $1"
  local before after rc
  { cmake --preset "$1" >"build/$1.configure.log" 2>&1 || { cat "build/$1.configure.log"; false; }; } || return
  before=$(ccache_counts "$1")
  cmake --build --preset "$1" -j"$jobs" 2>&1 | grep -vE '^\[[0-9]+/[0-9]+\] '
  rc=${PIPESTATUS[0]}
  after=$(ccache_counts "$1")
  if [ -n "$before" ] && [ -n "$after" ]; then
    local h0 m0 o0 h1 m1 o1
    read -r h0 m0 o0 <<<"$before"
    read -r h1 m1 o1 <<<"$after"
    echo "$((h1 - h0)) $((m1 - m0)) $((o1 - o0))" >"build/$1.build.cache"
  fi
  return "$rc"
}

# The trees build one after another in a lane of their own, and each tree's tests start as
# soon as its build is done, beside the next build. The tests spend much of their time
# waiting on browsers, Wine and their peers, which on a machine of few cores left the
# processors idle; the builds run niced, so the tests keep the processors they ask for.
presets=(linux linux-asan windows fuzz)
builder() {
  local p t0 c0 rc
  renice -n 10 -p "$BASHPID" >/dev/null
  for p in "${presets[@]}"; do
    rm -f "build/$p.build.cache"
    t0=$SECONDS
    cpu_now
    c0=$cpu
    build "$p" >"build/$p.build.log" 2>&1
    rc=$?
    cpu_now
    echo "$rc $((SECONDS - t0)) $((cpu - c0))" >"build/$p.build.tmp" && mv "build/$p.build.tmp" "build/$p.build.done"
  done
  # Ended only when the script waits for it: the shell counts a child's processor time
  # once it has reaped it, which would charge the builds to whatever stage ran then.
  while [ ! -f build/.builder.release ]; do sleep 1; done
}

# await_build PRESET: waits for the lane to finish PRESET, shows its output and keeps its
# times as a stage of its own; fails when the build failed.
await_build() {
  local p=$1 rc wall cpu_s h m o note=
  while [ ! -f "build/$p.build.done" ]; do sleep 1; done
  read -r rc wall cpu_s <"build/$p.build.done"
  cat "build/$p.build.log"
  if [ -f "build/$p.build.cache" ]; then
    read -r h m o <"build/$p.build.cache"
    cache_hits=$((cache_hits + h)) cache_misses=$((cache_misses + m)) cache_other=$((cache_other + o))
    note=$(cache_rate "$h" "$m" "$o")
  fi
  local line
  line=$(printf '%-22s %5d s   (processor %5d s)%s' "build $p" "$wall" "$cpu_s" "$note")
  echo "-- time: $line"
  stage_times+=("$line")
  [ "$rc" -eq 0 ] || record "build $p" 1
  return "$rc"
}

run_ctest() {  # run_ctest PRESET
  echo "== test $1"
  local out=build/$1.ctest.log junit=$root/build/$1.junit.xml rc
  local count=() junits=$junit
  if [ "$1" = windows ]; then
    count=(build/windows/gtest-programs.txt build/windows/gtest)
    rm -rf build/windows/gtest
  fi
  rm -f "$junit" "$root/build/$1.retry.junit.xml"
  ctest --preset "$1" -j"$jobs" --timeout 300 --output-junit "$junit" >"$out" 2>&1
  rc=$?
  grep -E 'tests passed|\*\*\*|Not Run' "$out" | tail -40
  [ -f "$junit" ] && scripts/test-totals.py --output "$junit"
  # Wine now and then fails to start a process on a full machine: a GoogleTest
  # program that failed with no report and without one line of GoogleTest's own
  # (test-totals.py --unstarted) gets one more run, named in the totals. Nothing else
  # is run again: a test that fails once is a fault to mend.
  local again=()
  [ "$1" = windows ] && [ -f "$junit" ] && mapfile -t again < <(scripts/test-totals.py --unstarted "$junit" "${count[@]}")
  if [ ${#again[@]} -gt 0 ]; then
    local t re
    re=$(printf '%s|' "${again[@]}")
    for t in "${again[@]}"; do
      retries+=("$1: $t (Wine did not start it; run again)")
      echo "-- run again, Wine did not start it: $t"
    done
    ctest --preset "$1" --timeout 300 -R "^(${re%|})\$" --output-junit "$root/build/$1.retry.junit.xml" \
      >>"$out" 2>&1 && rc=0
    [ -f "$root/build/$1.retry.junit.xml" ] && junits=$junit,$root/build/$1.retry.junit.xml
  fi
  # The totals count test cases: the Windows tree runs each GoogleTest program as one
  # entry, whose cases its own report lists.
  local counted=() n bad
  [ -f "$junit" ] && mapfile -t counted < <(scripts/test-totals.py "$junits" "${count[@]}")
  if [ ${#counted[@]} -eq 0 ]; then
    record "ctest $1 (no results)" 1
    return
  fi
  read -r n bad <<<"${counted[0]}"
  passed=$((passed + n)) failed=$((failed + bad))
  local f
  for f in "${counted[@]:1}"; do failures+=("$1: $f"); done
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then failed=$((failed + 1)); failures+=("ctest $1"); fi
  return 0
}

fuzz_one() {  # fuzz_one NAME: runs one fuzzer for its time, leaves its log and exit code
  local name=$1 corpus=build/fuzz/corpus/$1 seeds
  mkdir -p "$corpus"
  seeds=$(cat "build/fuzz/fuzz/$name.seeds" 2>/dev/null || true)
  "build/fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds \
    >"build/fuzz/$name.log" 2>&1
  echo $? >"build/fuzz/$name.rc"
}

# Every fuzzer gets its full time; as many run at once as there are cores.
run_fuzzers() {
  local f name names=()
  for f in build/fuzz/fuzz/*; do
    [ -x "$f" ] && names+=("$(basename "$f")")
  done
  echo "== fuzz ${#names[@]} targets, ${fuzz_seconds} s each, $jobs at once"
  for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    rm -f "build/fuzz/$name.rc"
    fuzz_one "$name" &
  done
  wait
  for name in "${names[@]}"; do
    echo "-- fuzz $name"
    grep -E "^Done [0-9]+ runs|ERROR|SUMMARY|deadly" "build/fuzz/$name.log" | head -5
    record "fuzz $name" "$(cat "build/fuzz/$name.rc" 2>/dev/null || echo 1)"
  done
}

wine_up=
windows_tests() {
  source scripts/wine.sh
  if wine_start "$root/build/wine"; then
    wine_up=1
    run_ctest windows
  else
    record "wine start" 1
  fi
}

windows_benchmarks() {
  echo "== Windows benchmarks under Wine (brief, never judged; Wine's speed says little of Windows)"
  local b
  for b in build/windows/bench/*.exe; do
    [ -f "$b" ] && scripts/wine-exec "$b" --quick
  done
  # The whole screen session's latency and frame rate, in a Wine session of its own.
  scripts/screen-bench.sh 2 || true
}

benchmarks() {
  echo "== benchmarks (brief, never judged)"
  local b
  for b in build/linux/bench/*; do
    [ -x "$b" ] && "$b" --quick
  done
}

for p in "${presets[@]}"; do rm -f "build/$p.build.done"; done
rm -f build/.builder.release
# A process group of its own, so that an interrupted run ends the lane's compilers too.
set -m
builder &
builder_pid=$!
set +m
on_exit() {
  [ -n "$builder_pid" ] && kill -- -"$builder_pid" 2>/dev/null
  declare -F wine_stop >/dev/null && wine_stop
}
trap on_exit EXIT

for p in linux linux-asan; do
  await_build "$p" && timed "test $p" run_ctest "$p"
done

if await_build windows; then
  timed "test windows" windows_tests
  [ -n "$wine_up" ] && timed "benchmarks windows" windows_benchmarks
  wine_stop
fi

await_build fuzz
fuzz_built=$?
# The fuzzers count the shell's running jobs to keep one a core: the lane must be gone.
touch build/.builder.release
wait "$builder_pid"
builder_pid=
[ "$fuzz_built" -eq 0 ] && timed fuzz run_fuzzers

timed benchmarks benchmarks

echo
echo "stage times:"
printf '  %s\n' "${stage_times[@]}"
cpu_now
line=
[ $((cache_hits + cache_misses + cache_other)) -gt 0 ] && line=$(cache_rate "$cache_hits" "$cache_misses" "$cache_other")
printf '  %-22s %5d s   (processor %5d s)%s\n' "all" $((SECONDS - started)) "$cpu" "$line"
[ ${#retries[@]} -eq 0 ] || printf 'retried: %s\n' "${retries[@]}"
[ ${#failures[@]} -eq 0 ] || printf 'failed: %s\n' "${failures[@]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
