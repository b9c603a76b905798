#!/usr/bin/env bash
# Runs every test: sets up the machine (scripts/deps.sh), builds the native, sanitizer,
# fuzzing and Windows trees, runs the native tests, the Windows tests under Wine, the
# fuzzers for a bounded time and the benchmarks once, briefly. Ends with the totals.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FERNLIGHT_FUZZ_SECONDS:-30}

prefix=$(scripts/deps.sh | tail -1) || { echo "dependency set-up failed" >&2; exit 1; }
export FERNLIGHT_WINDEPS=$prefix

passed=0 failed=0 failures=()
record() {  # record NAME RC [PASSED FAILED]
  if [ $# -ge 4 ]; then
    passed=$((passed + $3)); failed=$((failed + $4))
    [ "$4" -gt 0 ] || [ "$2" -ne 0 ] && failures+=("$1")
    [ "$2" -ne 0 ] && [ "$4" -eq 0 ] && failed=$((failed + 1))
  elif [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); failures+=("$1")
  fi
  return 0
}

build() {  # build PRESET
  echo "== build $1"
  { cmake --preset "$1" >"build/$1.configure.log" 2>&1 || { cat "build/$1.configure.log"; false; }; } \
    && cmake --build --preset "$1" -j"$jobs" 2>&1 | grep -vE '^\[[0-9]+/[0-9]+\] ' ; return "${PIPESTATUS[0]}"
}

run_ctest() {  # run_ctest PRESET
  echo "== test $1"
  local out=build/$1.ctest.log rc
  local extra=()
  # A Wine process now and then dies at start under a full machine: such a test gets
  # one more run; a real fault fails twice.
  [ "$1" = windows ] && extra=(--repeat until-pass:2)
  ctest --preset "$1" -j"$jobs" --timeout 300 "${extra[@]}" >"$out" 2>&1
  rc=$?
  grep -E 'tests passed|\*\*\*|Not Run' "$out" | tail -40
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  [ -n "$line" ] || { total=0; bad=0; }
  record "ctest $1" "$rc" "$((total - bad))" "$bad"
}

mkdir -p build
for p in linux linux-asan; do
  if build "$p"; then run_ctest "$p"; else record "build $p" 1; fi
done

if build windows; then
  source scripts/wine.sh
  trap wine_stop EXIT
  if wine_start "$root/build/wine"; then
    run_ctest windows
    echo "== Windows benchmarks under Wine (brief, never judged; Wine's speed says little of Windows)"
    for b in build/windows/bench/*.exe; do
      [ -f "$b" ] && scripts/wine-exec "$b" --quick
    done
  else
    record "wine start" 1
  fi
  wine_stop
  trap - EXIT
else
  record "build windows" 1
fi

if build fuzz; then
  for f in build/fuzz/fuzz/*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    echo "== fuzz $name (${fuzz_seconds} s)"
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=$(cat "build/fuzz/fuzz/$name.seeds" 2>/dev/null || true)
    "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds >"build/fuzz/$name.log" 2>&1
    rc=$?
    grep -E "^Done [0-9]+ runs|ERROR|SUMMARY|deadly" "build/fuzz/$name.log" | head -5
    record "fuzz $name" "$rc"
  done
else
  record "build fuzz" 1
fi

echo "== benchmarks (brief, never judged)"
for b in build/linux/bench/*; do
  [ -x "$b" ] && "$b" --quick
done

echo
[ ${#failures[@]} -eq 0 ] || printf 'failed: %s\n' "${failures[@]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
