#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang in build-fuzz/ and runs each for a given
# time, side by side, starting from its seeds in tests/fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [-j JOBS] [SECONDS] [TARGET...]
#
# SECONDS defaults to 600, the targets to all of them, JOBS (how many run at once) to all. Each
# target keeps what it learns in build-fuzz/corpus/<target>/ for the next run; its log is
# build-fuzz/logs/<target>.log and an input that fails it lands in build-fuzz/findings/<target>/.
# Ends with 1 when any target failed, after a line per target with its executions.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=0
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi
seconds=${1:-600}
shift || true

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DKORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DBUILD_TESTING=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$build" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
if [ "$jobs" -le 0 ]; then jobs=${#targets[@]}; fi

mkdir -p "$build/logs"

run_one() {
  local name=$1
  local program="$build/fuzz/fuzz_$name"
  local corpus="$build/corpus/$name"
  local findings="$build/findings/$name/"
  [ -x "$program" ] || { echo "fuzz: no target named $name" >&2; return 1; }
  mkdir -p "$corpus" "$findings"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$findings")
  "$program" "${options[@]}" "$corpus" "tests/fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
}

declare -A pid_of
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  pid_of[$name]=$!
  running=$((running + 1))
done

failed=0
for name in "${targets[@]}"; do
  status=0
  wait "${pid_of[$name]}" || status=$?
  log="$build/logs/$name.log"
  # A run that ends early (a finding) prints no final statistics: its last status line counts.
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
  if [ -z "$runs" ]; then
    runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  fi
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${runs:-0} executions, nothing found"
  else
    echo "fuzz: $name: FAILED after ${runs:-0} executions (status $status); see $log and $build/findings/$name/"
    failed=1
  fi
done
exit "$failed"
