#!/usr/bin/env bash
# Start-up and idle figures of mirbex-core, pinned to two CPUs as on a small
# desktop: exec to the ready line and to the first answered request (on an
# existing data folder, on a fresh one, and with the login-shell PATH probe),
# idle resident memory and threads, next to the cost of exec itself
# (/bin/true) in the same run; and open-file beside the two desktop tools
# it runs, run directly (opener_bench).
#
#   bench/process_figures.sh [cpus]      (default 0,1)
#
# Builds Release in build-release (MIRBEX_BENCH_BUILD_DIR to change).
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=${1:-0,1}
build_dir=${MIRBEX_BENCH_BUILD_DIR:-build-release}

MIRBEX_BUILD_DIR=$build_dir MIRBEX_BUILD_TYPE=Release scripts/build.sh -j 2 mirbex-core process_startup_bench opener_bench >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpus" "$build_dir/bench/process_startup_bench" --benchmark_counters_tabular=true
taskset -c "$cpus" "$build_dir/bench/opener_bench" --benchmark_counters_tabular=true

# What the load does not move: the dynamic loader's work before main() (the
# objects it maps, the symbol relocations it resolves, the program's own
# relocation tables: .relr.dyn entries are packed words, each standing for up
# to 63 relative relocations) and, when valgrind is installed, the
# instructions `--version` and the ready line take next to /bin/true's.
core="$build_dir/components/mirbex-app/mirbex-core"
echo "shared objects loaded: $(LD_TRACE_LOADED_OBJECTS=1 "$core" | wc -l)"
LD_DEBUG=statistics "$core" --version 2>&1 >/dev/null |
  sed -n 's/^ *[0-9]*:\s*number of relocations:\s*/symbol relocations: /p' | head -1
readelf -r "$core" | sed -n "s/^Relocation section '\(.*\)' at offset .* contains \(.*\) entr.*/\1: \2 entries/p"
if command -v valgrind >/dev/null; then
  instructions() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  echo "instructions: /bin/true $(instructions /bin/true), --version $(instructions "$core" --version)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  env -u SHELL valgrind --tool=callgrind --dump-before='mirbex::common::write_stdout_line*' \
    --callgrind-out-file="$work/cg" "$core" --port 0 --data-dir "$work/data" >"$work/out" 2>/dev/null </dev/null &
  pid=$!
  for _ in $(seq 600); do grep -q '^MIRBEX_CORE_LISTENING' "$work/out" && break; sleep 0.1; done
  kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  echo "instructions to the ready line (fresh folder): $(sed -n 's/^summary: //p' "$work/cg.1" 2>/dev/null)"
fi
