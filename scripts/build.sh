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
#   MIRBEX_TESTS       all (default), process or in-process: which tests are
#                      built (CMakeLists.txt); test.sh sets it as the
#                      sanitizer lane says, so that a build by hand after it
#                      makes every test program again
#   MIRBEX_LANE_COMPONENTS all (default) or the components (e.g.
#                      "common;http") whose in-process tests a process build
#                      leaves to the sanitizer lane; test.sh sets it too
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
MIRBEX_TESTS=${MIRBEX_TESTS:-all}
options+=(-DMIRBEX_TESTS="$MIRBEX_TESTS")
MIRBEX_LANE_COMPONENTS=${MIRBEX_LANE_COMPONENTS:-all}
options+=(-DMIRBEX_LANE_COMPONENTS="$MIRBEX_LANE_COMPONENTS")
if [[ ! -f "$MIRBEX_BUILD_DIR/build.ninja" || "$configured" != "$MIRBEX_BUILD_TYPE" ||
      (-n "${MIRBEX_BUILD_BENCH:-}" && "$bench" != "$MIRBEX_BUILD_BENCH") ||
      (-n "${MIRBEX_WARNINGS_AS_ERRORS:-}" && "$werror" != "$MIRBEX_WARNINGS_AS_ERRORS") ||
      "${tests:-all}" != "$MIRBEX_TESTS" || "${lane_components:-all}" != "$MIRBEX_LANE_COMPONENTS" ]]; then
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
