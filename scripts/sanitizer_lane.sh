#!/usr/bin/env bash
# The sanitizer lane, run by test.sh after the tests: the toolkit's and the
# child-process layer's tests (mirbex_common_tests: the async toolkit, the
# spawner, the reaper, the jobs and the child-process API) once more, in a
# build of their own under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan: only that test program and what it links, so that the lane
# costs minutes, not a second build of the tree), then the toolkit's pieces
# that ThreadSanitizer can follow under it (build-tsan).
#
# A use-after-free that a plain run survives one time in hundreds (a waker
# freeing its copy of an executor into a context that has just gone) fails
# here every run; undefined behaviour ends the program as a memory fault
# does. A report fails the test that caused it, with its stack in the log.
#
# ThreadSanitizer cannot follow the spawner's children: the spawner's
# thread starts each with clone(CLONE_VM), so the child runs on the
# spawner's own memory and stack until its exec, which TSan's model of
# threads does not cover; its reports sit on the spawn handshake and say
# nothing of our code. Its build compiles and runs the toolkit's own tests
# alone (tests/async_*.cpp: the wait set and what is built on it, the
# blocking pool, the task group, the runtime; components/mirbex-common's
# CMakeLists.txt leaves the rest out of a ThreadSanitizer build), none of
# which starts a child; tsan.supp names the one shape of Asio's it misreads.
# Neither build makes the GCC 12 coroutine forms' program, which the plain
# build runs.
#
#   MIRBEX_SANITIZER_LANE  all (default), asan (AddressSanitizer and UBSan
#                          only), tsan (ThreadSanitizer only) or off
#
# The glibc free-memory fill (MALLOC_PERTURB_) is set by test.sh for every
# test run; under AddressSanitizer its own allocator fills freed memory and
# keeps it unused for a while (quarantine), which is what catches the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${MIRBEX_SANITIZER_LANE:-all}
[[ "$lane" == off ]] && exit 0
werror=OFF
if [[ "${CI:-}" == true ]]; then werror=ON; fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(scripts/build_jobs.sh)}
cpus=$(nproc)
test_jobs=$cpus
if ((cpus <= 4)); then test_jobs=$((cpus * 3)); fi

# Configures (when needed) and builds the common tests in <dir> under
# <sanitizers>.
build_lane() {
  local dir=$1 sanitizers=$2
  if [[ ! -f "$dir/build.ninja" ]] ||
     ! grep -qx "MIRBEX_SANITIZERS:STRING=$sanitizers" "$dir/CMakeCache.txt" ||
     ! grep -qx "MIRBEX_WARNINGS_AS_ERRORS:BOOL=$werror" "$dir/CMakeCache.txt"; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Test -DMIRBEX_BUILD_BENCH=OFF \
      -DMIRBEX_SANITIZERS="$sanitizers" -DMIRBEX_WARNINGS_AS_ERRORS="$werror" >/dev/null
  fi
  cmake --build "$dir" --target mirbex_common_tests -- -j "$jobs"
}

status=0
if [[ "$lane" == all || "$lane" == asan ]]; then
  build_lane build-asan address,undefined
  # detect_leaks=0: what a waker could neither resume nor free once its
  # context had gone is kept on purpose (wait_set.cpp, run_blocking.cpp),
  # and the lane looks for memory used after its end, not for memory kept.
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan/components/mirbex-common --output-on-failure -j "$test_jobs" \
      --timeout 600 -E '^Gcc12CoroutineForms\.' || status=1
fi
if [[ "$lane" == all || "$lane" == tsan ]]; then
  build_lane build-tsan thread
  # The toolkit's tests (tests/async_*.cpp), which start no child
  # process: every suite of theirs.
  suites=$(grep -ho '^TEST\(_F\|_P\)\?([A-Za-z0-9_]*' components/mirbex-common/tests/async_*.cpp |
    sed 's/.*(//' | sort -u | paste -sd '|')
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan/components/mirbex-common --output-on-failure -j "$test_jobs" \
      --timeout 600 -R "^($suites)\." || status=1
fi
exit "$status"
