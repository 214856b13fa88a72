#!/usr/bin/env bash
# Runs every benchmark program of a build once, each benchmark with the
# smallest iteration count Google Benchmark allows, under a time limit per
# program, so that none of them stops working unseen (a set-up that fails, a
# loop that never ends). test.sh calls it after the tests; the figures of a
# Test build mean nothing, only whether each program ran to its end. With
# MIRBEX_BENCH_SMOKE=1 (set here) the programs take a small set-up and one
# iteration where they fix a count (bench/smoke.hpp): 1,000 files instead of
# 100,000, a turn instead of 300.
#
#   scripts/bench_smoke.sh [program...]   (default: every *_bench program)
#
#   MIRBEX_BENCH_SMOKE_LIMIT  seconds one program may take (default 300)
#   MIRBEX_BENCH_SMOKE_JOBS   programs run at once (default: the CPUs, twice
#                             as many on four CPUs or fewer)
#
# Fails when a program fails, is stopped by the limit, or reports a
# benchmark that ended with an error.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Test
limit=${MIRBEX_BENCH_SMOKE_LIMIT:-300}
bench_dir="$MIRBEX_BUILD_DIR/bench"

# Programs whose whole run is long even at one iteration get a filter:
# name|filter (a Google Benchmark regular expression).
declare -A filters=(
  # Its idle link is a real ten minutes by design.
  [remote_turn_end_bench]='BM_PhoneTurnEndBehindDesktop'
)

# The servers that benchmarks start prepare the managed Node.js at start-up:
# nothing of it may reach the real publisher.
export MIRBEX_NODE_DIST_BASE=${MIRBEX_NODE_DIST_BASE:-https://127.0.0.1:9}
export MIRBEX_BENCH_SMOKE=1
# Programs run side by side, one per CPU this process may use. Most of a
# smoke run waits on the servers, agents and stand-ins it starts more than it
# computes: on four CPUs or fewer two run per CPU (on two CPUs: 253 s one a
# CPU, 177 s two), so that the CPUs do not sit idle while each waits.
cpus=$(nproc)
default_jobs=$cpus
if ((cpus <= 4)); then default_jobs=$((cpus * 2)); fi
jobs=${MIRBEX_BENCH_SMOKE_JOBS:-$default_jobs}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Runs one program and writes its verdict to $out/<name>.verdict: "ok <s>" or
# what failed.
run_one() {
  local program=$1 name started rc
  name=$(basename "$program")
  local args=(--benchmark_min_time=0 --benchmark_repetitions=1 --benchmark_out="$out/$name.json"
              --benchmark_out_format=json)
  [[ -n "${filters[$name]:-}" ]] && args+=(--benchmark_filter="${filters[$name]}")
  started=$SECONDS
  timeout -k 10 "$limit" "$program" "${args[@]}" >"$out/$name.log" 2>&1
  rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "stopped after ${limit} s" >"$out/$name.verdict"
  elif ((rc != 0)); then
    echo "exit status $rc" >"$out/$name.verdict"
  elif grep -q '"error_occurred": true' "$out/$name.json" 2>/dev/null; then
    grep -o '"error_message": "[^"]*"' "$out/$name.json" | head -1 >"$out/$name.verdict"
  else
    echo "ok $((SECONDS - started))" >"$out/$name.verdict"
  fi
}

failed=()
ran=0
names=()
programs=("$@")
((${#programs[@]} > 0)) || programs=("$bench_dir"/*_bench)
running=0
for program in "${programs[@]}"; do
  [[ "$program" == */* ]] || program="$bench_dir/$program"
  [[ -f "$program" && -x "$program" ]] || continue
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  run_one "$program" &
  running=$((running + 1))
  names+=("$(basename "$program")")
  ran=$((ran + 1))
done
wait
for name in "${names[@]}"; do
  verdict=$(cat "$out/$name.verdict" 2>/dev/null || echo "no verdict")
  if [[ "$verdict" == ok\ * ]]; then
    echo "bench smoke: $name ran in ${verdict#ok } s"
    continue
  fi
  failed+=("$name ($verdict)")
  log="$out/$name.log"
  echo "bench smoke: $name FAILED; its output ends:" >&2
  # A fatal signal's report (bench/program_signals.cpp) is shown whole, after
  # what the program wrote before it.
  report=$(grep -n -m1 '^fatal signal ' "$log" | cut -d: -f1)
  if [[ -n "$report" ]]; then
    head -n $((report - 1)) "$log" | tail -n 20 >&2
    tail -n +"$report" "$log" | head -n 80 >&2
  else
    tail -n 20 "$log" >&2
  fi
done
if ((ran == 0)); then
  echo "bench smoke: no benchmark program in $bench_dir (build with MIRBEX_BUILD_BENCH=ON)" >&2
  exit 1
fi
if ((${#failed[@]} > 0)); then
  printf 'bench smoke: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "bench smoke: all $ran benchmark programs ran"
