#!/usr/bin/env bash
# The sanitizer lane, run by test.sh beside the tests (niced, as the stop
# rule is): in-process test programs once more, in builds of their own, under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), then the
# pieces that ThreadSanitizer can follow under it (build-tsan). Each build
# makes only the test programs the lane runs and what they link, never a
# second build of the whole tree.
#
# A use-after-free that a plain run survives one time in hundreds (a waker
# freeing its copy of an executor into a context that has just gone, an I/O
# object let go after its event loop) fails here every run; undefined
# behaviour ends the program as a memory fault does. A report fails the test
# that caused it, with its stack in the log.
#
# What runs under AddressSanitizer and UBSan (MIRBEX_SANITIZER_PROGRAMS:
# components, each for its test program mirbex_<component>_tests, or "all"):
# by default the toolkit's and the child-process layer's (common), the HTTP
# server's and client's (http), the database's (db) and the few small
# components on the same libraries (api-types, auth, realtime). "all" runs
# every component's test program, whose tests run in-process: besides those,
# channel, conversation, team, tunnel, the engine's ten, the agents', the
# app's and the rest. The application's test program holds process tests
# too, which start the server binary (build/'s, Release-like): the
# sanitizer build makes that program of its in-process sources alone (a
# source that names the binary, or includes a header of its tests/ that
# does, is left out: components/mirbex-app/CMakeLists.txt), and no second
# server binary.
#
# Why the default is not "all": a CI run has 45 minutes on two CPUs without
# a compiler cache, and "all" does not fit them. Measured on two CPUs
# (taskset) of a machine at a load of 21-24 on its 15, without a compiler
# cache, CI=true: the AddressSanitizer build of the 34 programs 1,203 s
# (2,247 CPU-seconds, of which the test programs' own sources 1,200 and the
# libraries 845; of the six small components' alone about 210 s), their
# 4,656 tests 439 s (528 CPU-seconds: they wait on what they drive, the
# CPUs busy 60% of the time), the ThreadSanitizer build 151 s (279), its
# tests 20 s: 1,812 s and 3,080 CPU-seconds in all, at most 2.8 GB resident
# at once (two compiles). Beside the tests of test.sh the lane takes what
# they leave (some 900-1,000 CPU-seconds on two CPUs, which the default
# lane fills); the rest of "all" comes after them, some 1,150-1,300 s
# more: a CI run of 34-42 minutes would take 53-64. Nearly all of it is the
# second compile of the tree (what would make a unit cheaper costs what it
# finds: without use-after-scope checks 15% less, and those caught a
# spawned coroutine's reference to a frame's local; UBSan's vptr check
# costs nothing measurable; larger unity batches pass the minute a unit may
# take; the Test build has no debug information to shrink). Run "all"
# (MIRBEX_SANITIZER_PROGRAMS=all scripts/sanitizer_lane.sh) on a change to
# a component outside the default. The ThreadSanitizer build compiles
# beside the AddressSanitizer tests, in the time they leave.
#
# UBSan runs without its alignment, null, pointer-overflow and object-size
# checks (CMakeLists.txt, MIRBEX_SANITIZERS): they double the compile time of
# every unit, a null dereference still ends in AddressSanitizer's report, and
# the object-size check finds nothing without optimisation.
#
# Tests left out by name, each for a shape a tool cannot follow:
#   - UBSan's vptr check reads the object's memory through a pipe of its own
#     when its type cache misses: in a test that runs the process out of
#     descriptors every such check fails ("invalid vptr", "memory cannot be
#     printed"), whatever the object:
#       ServerTest.HealthAnswersAtOnceWhileIdleOrHalfSentConnectionsCrowdTheServer
#       TeamMcpHostileTest.ExhaustedDescriptorsPauseTheAcceptLoopAndItRecovers
#       OfficeWatchCapsTest.AWatchWithoutAnInotifyInstanceIsUnavailableNamingWhy
#   - AddressSanitizer keeps freed memory resident a while (its quarantine,
#     which is what catches a use after free): a test that bounds the
#     process's resident memory measures the quarantine:
#       WsEndpointTest.AClientThatReadsSlowlyGetsTheCloseFrameAfterWhatItsSocketHeld
#   - the GCC 12 coroutine forms' program (Gcc12CoroutineForms.*), which the
#     plain build makes and runs under a sanitizer of its own.
#
# ThreadSanitizer runs the toolkit's own tests (tests/async_*.cpp: the wait
# set and what is built on it, the blocking pool, the task group, the
# runtime; components/mirbex-common's CMakeLists.txt leaves the rest out of
# a ThreadSanitizer build), the HTTP server's and client's (http) and the
# database executor's (db: DatabaseExecutor.*, DatabaseClose.*). It cannot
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
#                              AddressSanitizer (above), or "all"
#
# The glibc free-memory fill (MALLOC_PERTURB_) is set by test.sh for every
# test run; under AddressSanitizer its own allocator fills freed memory and
# keeps it unused for a while (quarantine), which is what catches the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${MIRBEX_SANITIZER_LANE:-all}
programs=${MIRBEX_SANITIZER_PROGRAMS:-all}
# --plain-tests: the tests the plain build (build/) makes and runs beside
# this lane (MIRBEX_TESTS, CMakeLists.txt): the process tests and the tests
# left out here where this lane runs every in-process test program, every
# test otherwise. test.sh asks it, so that whatever the switches each test
# runs in one build or the other.
if [[ "${1:-}" == --plain-tests ]]; then
  if [[ ("$lane" == all || "$lane" == asan) && "$programs" == all ]]; then echo process; else echo all; fi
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

# Configures <dir> under <sanitizers> (when needed): the in-process tests
# alone (MIRBEX_TESTS).
configure_lane() {
  local dir=$1 sanitizers=$2
  if [[ ! -f "$dir/build.ninja" ]] ||
     ! grep -qx "MIRBEX_SANITIZERS:STRING=$sanitizers" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_TESTS:STRING=in-process" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_WARNINGS_AS_ERRORS:BOOL=$werror" "$dir/CMakeCache.txt"; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Test -DMIRBEX_BUILD_BENCH=OFF -DMIRBEX_TESTS=in-process \
      -DMIRBEX_SANITIZERS="$sanitizers" -DMIRBEX_WARNINGS_AS_ERRORS="$werror" >/dev/null
  fi
}
# Configures <dir> under <sanitizers> (when needed) and builds <targets>.
build_lane() {
  local dir=$1
  configure_lane "$@"
  shift 2
  cmake --build "$dir" --target "$@" -- -j "$jobs"
}

status=0
tsan_targets=(mirbex_common_tests mirbex_http_tests mirbex_db_tests)
tsan_build=""
tsan_log=$(mktemp)
trap 'rm -f "$tsan_log"' EXIT
if [[ "$lane" == all || "$lane" == asan ]]; then
  # "all": every component whose tests/ holds in-process tests, which is
  # every test program of an in-process build.
  if [[ "$programs" == all ]]; then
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
  for c in "${dirs[@]}"; do
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:detect_stack_use_after_return=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "build-asan/components/mirbex-$c" --output-on-failure -j "$test_jobs" \
        --timeout 600 -E "$asan_left_out" || status=1
  done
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
  ctest --test-dir build-tsan/components/mirbex-common --output-on-failure -j "$test_jobs" \
    --timeout 600 -R "^($suites)\." || status=1
  ctest --test-dir build-tsan/components/mirbex-http --output-on-failure -j "$test_jobs" \
    --timeout 600 -E '^(HttpClientTlsTest\..*|HttpClientLibrary\.BrokenLibcurlChild)$' || status=1
  ctest --test-dir build-tsan/components/mirbex-db --output-on-failure -j "$test_jobs" \
    --timeout 600 -R '^(DatabaseExecutor|DatabaseClose)\.' || status=1
fi
exit "$status"
