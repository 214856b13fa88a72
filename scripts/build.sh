#!/usr/bin/env bash
# Configures (when needed) and builds the tree with Ninja.
#
#   MIRBEX_BUILD_TYPE  Test (default: quick to compile, asserts on, for the
#                      tests), Release (optimised: the server that run.sh
#                      starts, and the benchmarks), Debug or RelWithDebInfo
#   MIRBEX_BUILD_DIR   the build folder (default: build for Test,
#                      build-<type> otherwise, e.g. build-release)
#   MIRBEX_BUILD_BENCH ON or OFF: whether the Google Benchmark programs are
#                      built (default: the CMake option's, on in optimised
#                      builds); test.sh turns it on
#   MIRBEX_WARNINGS_AS_ERRORS ON or OFF: whether a compiler warning fails
#                      the build (default OFF); test.sh turns it on under CI
#   MIRBEX_TESTS       all, process or in-process: which tests are built
#                      (CMakeLists.txt; a new folder: all); test.sh sets it
#                      as the sanitizer lane says (MIRBEX_TESTS=all
#                      scripts/build.sh makes every test program again)
#   MIRBEX_LANE_COMPONENTS all or the components (e.g. "common;http") whose
#                      in-process tests a process build leaves to the
#                      sanitizer lane (a new folder: all); test.sh sets it
#                      too
#   Each setting not given keeps the folder's own.
#
# Extra arguments are passed to ninja (for example a target name or -j 2).
# Without a -j of the caller's (or CMAKE_BUILD_PARALLEL_LEVEL), ninja runs as
# many compiles at once as the CPUs this process may use and the memory
# available both allow (scripts/build_jobs.sh: 2 GB a compile), not one per
# CPU and two more: a machine without swap would run out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_env.sh Test
configured=""
lane_components=""
bench=""
werror=""
tests=""
if [[ -f "$MIRBEX_BUILD_DIR/CMakeCache.txt" ]]; then
  configured=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$MIRBEX_BUILD_DIR/CMakeCache.txt")
  bench=$(sed -n 's/^MIRBEX_BUILD_BENCH:[A-Z]*=//p' "$MIRBEX_BUILD_DIR/CMakeCache.txt")
  werror=$(sed -n 's/^MIRBEX_WARNINGS_AS_ERRORS:[A-Z]*=//p' "$MIRBEX_BUILD_DIR/CMakeCache.txt")
  tests=$(sed -n 's/^MIRBEX_TESTS:[A-Z]*=//p' "$MIRBEX_BUILD_DIR/CMakeCache.txt")
  lane_components=$(sed -n 's/^MIRBEX_LANE_COMPONENTS:[A-Z]*=//p' "$MIRBEX_BUILD_DIR/CMakeCache.txt")
fi
options=(-DCMAKE_BUILD_TYPE="$MIRBEX_BUILD_TYPE")
[[ -n "${MIRBEX_BUILD_BENCH:-}" ]] && options+=(-DMIRBEX_BUILD_BENCH="$MIRBEX_BUILD_BENCH")
[[ -n "${MIRBEX_WARNINGS_AS_ERRORS:-}" ]] && options+=(-DMIRBEX_WARNINGS_AS_ERRORS="$MIRBEX_WARNINGS_AS_ERRORS")
[[ -n "${MIRBEX_TESTS:-}" ]] && options+=(-DMIRBEX_TESTS="$MIRBEX_TESTS")
[[ -n "${MIRBEX_LANE_COMPONENTS:-}" ]] && options+=(-DMIRBEX_LANE_COMPONENTS="$MIRBEX_LANE_COMPONENTS")
# A setting not asked for keeps the folder's own: a build of the server alone
# (run.sh, which a test may call while other tests run on the same folder)
# never configures it again, which would stamp a new build time into the
# server binary under the running tests.
if [[ ! -f "$MIRBEX_BUILD_DIR/build.ninja" || "$configured" != "$MIRBEX_BUILD_TYPE" ||
      (-n "${MIRBEX_BUILD_BENCH:-}" && "$bench" != "$MIRBEX_BUILD_BENCH") ||
      (-n "${MIRBEX_WARNINGS_AS_ERRORS:-}" && "$werror" != "$MIRBEX_WARNINGS_AS_ERRORS") ||
      (-n "${MIRBEX_TESTS:-}" && "${tests:-all}" != "$MIRBEX_TESTS") ||
      (-n "${MIRBEX_LANE_COMPONENTS:-}" && "${lane_components:-all}" != "$MIRBEX_LANE_COMPONENTS") ]]; then
  cmake -S . -B "$MIRBEX_BUILD_DIR" -G Ninja "${options[@]}"
fi
jobs=()
if [[ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]]; then
  jobs=(-j "$(scripts/build_jobs.sh)")
  for arg in "$@"; do
    [[ "$arg" == -j* ]] && jobs=()
  done
fi
cmake --build "$MIRBEX_BUILD_DIR" -- "${jobs[@]}" "$@"
