#!/usr/bin/env bash
# The sanitizer lane, run by test.sh beside the tests (niced, as the stop
# rule is): the in-process test programs, in builds of their own, under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), then the
# pieces that ThreadSanitizer can follow under it (build-tsan). Each build
# makes only the test programs the lane runs and what they link, of their
# in-process tests alone (MIRBEX_TESTS=in-process), and no server binary.
#
# A use-after-free that a plain run survives one time in hundreds (a waker
# freeing its copy of an executor into a context that has just gone, an I/O
# object let go after its event loop) fails here every run; undefined
# behaviour ends the program as a memory fault does. A report fails the test
# that caused it, with its stack in the log.
#
# What runs where (one place decides: --plain-tests, below, which test.sh
# asks before its build). A process test starts the server binary (its
# source names MIRBEX_CORE_BINARY, or includes a header of its tests/ that
# does: cmake/MirbexComponent.cmake, mirbex_test_sources, one rule for every
# component); every other test of a test program runs in-process.
#   - This lane, under AddressSanitizer and UBSan: every in-process test of
#     the test programs of the components it runs (MIRBEX_SANITIZER_PROGRAMS;
#     "all": every component's, 34 programs), but those left out by name
#     below. Each is built once, here: the plain build does not make it as
#     well (MIRBEX_LANE_COMPONENTS, which test.sh sets from
#     --lane-components).
#   - The plain build (build/, test.sh): every test of the other components;
#     of the lane's, the process tests (the app's, on build/'s server
#     binary) and the tests left out here by name (it makes their sources;
#     the other tests of those sources it leaves to this lane); the tests
#     that are no test program's (the tree's scripts, the server binary's
#     load of its libraries, the GCC 12 coroutine forms' program under a
#     sanitizer of its own) and the benchmarks.
#   - With MIRBEX_SANITIZER_LANE=off or tsan the plain build makes and runs
#     every test, so that none is left unrun whatever the switches.
#
# The default is the six small components' programs of the toolkit, the
# HTTP layer, the database and what the server's routes stand on (common
# http db api-types auth realtime). Not "all": its cost, against the 45
# minutes a CI run has on two CPUs without a compiler cache, does not fit
# them, nor does the default with the tunnel and the built-in engine's ten
# components added (their libraries are small beside their tests): a
# fresh-clone run that way on two CPUs of a machine at a load of 20-24 had
# run its plain tests after 40 minutes while the lane, niced below them,
# was still compiling the tunnel's tests. What "all" adds above the default
# is the second compile of the libraries the remaining programs link (the
# agents', the conversations', the chat platforms', the extensions', the
# application's), which is what lets the sanitizers see the server's own
# code there: the plain build needs them for the server binary, the process
# tests and the benchmarks.
# Measured at -j 2 to -j 7 without a compiler cache, warnings as errors, on a
# machine at a load of 5-60 on its 15 CPUs: the plain build of every test
# 2,417 CPU-seconds (the libraries 793, the test programs' own sources
# 1,143, the benchmarks 335); this lane's AddressSanitizer build of the 34
# in-process programs 2,490 (about 1,020 of it the libraries); the stop
# rule's first read of its 130 units 562 (318 since it reads a target's
# batches together). A fresh-clone CI run with "all" on
# two CPUs (taskset) of that machine at a load of 13-60, CI=true, no
# compiler cache: setup 37 s, the build 811 s, the tests 1,026 s (707, with
# the lane's AddressSanitizer build and the stop rule's first read beside
# them), the lane 1,302 s more after them (its 4,458 AddressSanitizer tests
# and 227 ThreadSanitizer ones), the benchmarks' smoke run 97 s: 54.5
# minutes and 5,872 CPU-seconds, the two CPUs busy 90% of it: no order of
# the stages fits two CPUs in 45 minutes (49 at the least). Nor does one
# build of everything under the sanitizers, the server binary included (the
# libraries compiled once): the application's 795 tests against a server
# built so took 1,321 CPU-seconds (a third of it the kernel's, mapping the
# sanitizer's memory for each process the tests start), and 14 of them fail
# on what the sanitizer does to a process (its resident memory, its start's
# output). What would make a unit cheaper costs what it finds: without
# use-after-scope checks 15% less, and those caught a spawned coroutine's
# reference to a frame's local; UBSan's vptr check costs nothing
# measurable; larger unity batches pass the minute a unit may take; the
# precompiled headers are shared as in the plain build (a unit pays under a
# second to load one); the Test build has no debug information to shrink;
# -O1 compiles slower still. The ThreadSanitizer build compiles beside the
# AddressSanitizer tests, in the time they leave. Run "all"
# (MIRBEX_SANITIZER_PROGRAMS=all scripts/test.sh, or scripts/sanitizer_lane.sh
# alone) on a change to a component outside the default.
#
# UBSan runs without its alignment, null, pointer-overflow and object-size
# checks (CMakeLists.txt, MIRBEX_SANITIZERS): they double the compile time of
# every unit, a null dereference still ends in AddressSanitizer's report, and
# the object-size check finds nothing without optimisation.
#
# Tests left out by name, each for a shape a tool cannot follow, are listed
# with their reasons in scripts/sanitizer_left_out.txt (UBSan's vptr check in
# a test that runs the process out of descriptors; a test that bounds the
# process's resident memory, which AddressSanitizer's quarantine fills): the
# plain build runs them instead.
#
# ThreadSanitizer runs the toolkit's own tests (tests/async_*.cpp: the wait
# set and what is built on it, the blocking pool, the task group, the
# runtime; components/mirbex-common's CMakeLists.txt leaves the rest out of
# a ThreadSanitizer build), the HTTP server's and client's (http) and the
# database executor's (db: tests/database_executor_test.cpp, the one source
# components/mirbex-db's CMakeLists.txt keeps in a ThreadSanitizer build; of
# the libraries, that build compiles the database's executor alone and of
# the API types only the reply envelope the HTTP layer uses). It cannot
# follow the spawner's children: the spawner's thread starts each with
# clone(CLONE_VM), so the child runs on the spawner's own memory and stack
# until its exec, which TSan's model of threads does not cover; its reports
# sit on the spawn handshake and say nothing of our code. So the tests that
# start a child stay out, by name:
#   HttpClientTlsTest.* (its TLS peer is a child, started in SetUp)
#   HttpClientLibrary.BrokenLibcurlChild
# tsan.supp names the one shape of Asio's it misreads.
#
#   MIRBEX_SANITIZER_LANE      all (default), asan (AddressSanitizer and UBSan
#                              only), tsan (ThreadSanitizer only) or off
#   MIRBEX_SANITIZER_PROGRAMS  the components whose test programs run under
#                              AddressSanitizer, or "all" (default: common
#                              http db api-types auth realtime)
#   MIRBEX_SANITIZER_RESULTS   a folder for each run's JUnit results
#                              (<sanitizer>-<component>.xml), which test.sh
#                              reads for the skipped tests; empty: none
#
# The glibc free-memory fill (MALLOC_PERTURB_) is set by test.sh for every
# test run; under AddressSanitizer its own allocator fills freed memory and
# keeps it unused for a while (quarantine), which is what catches the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${MIRBEX_SANITIZER_LANE:-all}
programs=${MIRBEX_SANITIZER_PROGRAMS:-common http db api-types auth realtime}
# --plain-tests: the tests the plain build (build/) makes and runs beside
# this lane (MIRBEX_TESTS, CMakeLists.txt): the process tests and the tests
# left out here where this lane runs every in-process test program, every
# test otherwise. test.sh asks it, so that whatever the switches each test
# runs in one build or the other.
# --lane-components: the components whose in-process tests that build leaves
# to this lane (MIRBEX_LANE_COMPONENTS: "all", or their names, ";" between).
if [[ "${1:-}" == --plain-tests || "${1:-}" == --lane-components ]]; then
  if [[ "$lane" == all || "$lane" == asan ]]; then
    words=($programs)
    if [[ "$1" == --plain-tests ]]; then echo process; else (IFS=';'; echo "${words[*]}"); fi
  else
    echo all
  fi
  exit 0
fi
[[ "$lane" == off ]] && exit 0
werror=OFF
if [[ "${CI:-}" == true ]]; then werror=ON; fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(scripts/build_jobs.sh)}
# Its tests run beside the tests of test.sh, which run three a CPU on a
# small machine: two a CPU here.
cpus=$(nproc)
test_jobs=$cpus
if ((cpus <= 4)); then test_jobs=$((cpus * 2)); fi

# Left out by name (scripts/sanitizer_left_out.txt, each with its reason).
asan_left_out=$(grep -v '^#' scripts/sanitizer_left_out.txt | grep . | sed 's/\./\\./g' | paste -sd '|')
asan_left_out="^($asan_left_out)\$"

# The fixtures the tests fetch once (test.sh fills the npm cache there):
# the plain build's, shared.
fixtures=$(realpath -m "${MIRBEX_BUILD_DIR:-build}")/test-fixtures
# Configures <dir> under <sanitizers> (when needed): the in-process tests
# alone (MIRBEX_TESTS).
configure_lane() {
  local dir=$1 sanitizers=$2
  if [[ ! -f "$dir/build.ninja" ]] ||
     ! grep -qx "MIRBEX_SANITIZERS:STRING=$sanitizers" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_TESTS:STRING=in-process" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_TEST_FIXTURE_DIR:PATH=$fixtures" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_WARNINGS_AS_ERRORS:BOOL=$werror" "$dir/CMakeCache.txt"; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Test -DMIRBEX_BUILD_BENCH=OFF -DMIRBEX_TESTS=in-process \
      -DMIRBEX_TEST_FIXTURE_DIR="$fixtures" -DMIRBEX_SANITIZERS="$sanitizers" \
      -DMIRBEX_WARNINGS_AS_ERRORS="$werror" >/dev/null
  fi
}
# Configures <dir> under <sanitizers> (when needed) and builds <targets>.
build_lane() {
  local dir=$1
  configure_lane "$@"
  shift 2
  cmake --build "$dir" --target "$@" -- -j "$jobs"
}

# Sets junit to ctest's arguments that write the JUnit results of run
# <sanitizer> <component> (MIRBEX_SANITIZER_RESULTS).
junit=()
junit_for() {
  junit=()
  [[ -n "${MIRBEX_SANITIZER_RESULTS:-}" ]] || return 0
  mkdir -p "$MIRBEX_SANITIZER_RESULTS"
  junit=(--output-junit "$MIRBEX_SANITIZER_RESULTS/$1-$2.xml")
}

status=0
tsan_targets=(mirbex_common_tests mirbex_http_tests mirbex_db_tests)
tsan_build=""
tsan_log=$(mktemp)
trap 'rm -f "$tsan_log"' EXIT
if [[ "$lane" == all || "$lane" == asan ]]; then
  # "all": every component whose tests/ holds in-process tests, which is
  # every test program of an in-process build.
  every_program=false
  if [[ "$programs" == all ]]; then
    every_program=true
    configure_lane build-asan address,undefined
    programs=""
    for d in components/*/tests; do
      c=${d#components/mirbex-}
      c=${c%/tests}
      if ninja -C build-asan -t query "mirbex_${c//-/_}_tests" >/dev/null 2>&1; then programs+=" $c"; fi
    done
  fi
  targets=()
  dirs=()
  for c in $programs; do
    targets+=("mirbex_${c//-/_}_tests")
    dirs+=("$c")
  done
  build_lane build-asan address,undefined "${targets[@]}"
  # The ThreadSanitizer build compiles beside the AddressSanitizer tests,
  # which wait on the processes and sockets they drive more than they
  # compute (on two CPUs they kept them busy 60% of their time); its output
  # follows theirs.
  if [[ "$lane" == all ]]; then
    (build_lane build-tsan thread "${tsan_targets[@]}") >"$tsan_log" 2>&1 &
    tsan_build=$!
  fi
  # detect_leaks=0: what a waker could neither resume nor free once its
  # context had gone is kept on purpose (wait_set.cpp, run_blocking.cpp),
  # and the lane looks for memory used after its end, not for memory kept.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:detect_stack_use_after_return=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if [[ "$every_program" == true ]]; then
    # Every program's tests in one run, slowest first (test_costs.sh), so
    # that no program's last test holds the CPUs alone before the next
    # program's start.
    scripts/test_costs.sh --hand build-asan
    junit_for asan all
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" \
      --timeout 600 -E "$asan_left_out" "${junit[@]}" || status=1
  else
    for c in "${dirs[@]}"; do
      junit_for asan "$c"
      ctest --test-dir "build-asan/components/mirbex-$c" --output-on-failure -j "$test_jobs" \
        --timeout 600 -E "$asan_left_out" "${junit[@]}" || status=1
    done
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi
if [[ "$lane" == all || "$lane" == tsan ]]; then
  if [[ -n "$tsan_build" ]]; then
    built=0
    wait "$tsan_build" || built=$?
    cat "$tsan_log"
    if ((built != 0)); then
      echo "sanitizer lane: the ThreadSanitizer build failed" >&2
      exit 1
    fi
  else
    build_lane build-tsan thread "${tsan_targets[@]}"
  fi
  # The toolkit's tests (tests/async_*.cpp), which start no child
  # process: every suite of theirs.
  suites=$(grep -ho '^TEST\(_F\|_P\)\?([A-Za-z0-9_]*' components/mirbex-common/tests/async_*.cpp |
    sed 's/.*(//' | sort -u | paste -sd '|')
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  junit_for tsan common
  ctest --test-dir build-tsan/components/mirbex-common --output-on-failure -j "$test_jobs" \
    --timeout 600 -R "^($suites)\." "${junit[@]}" || status=1
  junit_for tsan http
  ctest --test-dir build-tsan/components/mirbex-http --output-on-failure -j "$test_jobs" \
    --timeout 600 -E '^(HttpClientTlsTest\..*|HttpClientLibrary\.BrokenLibcurlChild)$' "${junit[@]}" || status=1
  junit_for tsan db
  ctest --test-dir build-tsan/components/mirbex-db --output-on-failure -j "$test_jobs" \
    --timeout 600 "${junit[@]}" || status=1
fi
exit "$status"
