#!/usr/bin/env bash
# Start-up and idle figures of mirbex-core, pinned to two CPUs as on a small
# desktop: exec to the ready line and to the first answered request (on an
# existing data folder, on a fresh one, and with the login-shell PATH probe),
# idle resident memory and threads, next to the cost of exec itself
# (/bin/true) in the same run.
#
#   bench/process_figures.sh [cpus]      (default 0,1)
#
# Builds Release in build-release (MIRBEX_BENCH_BUILD_DIR to change).
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=${1:-0,1}
build_dir=${MIRBEX_BENCH_BUILD_DIR:-build-release}

MIRBEX_BUILD_DIR=$build_dir MIRBEX_BUILD_TYPE=Release scripts/build.sh -j 2 mirbex-core process_startup_bench >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpus" "$build_dir/bench/process_startup_bench" --benchmark_counters_tabular=true
