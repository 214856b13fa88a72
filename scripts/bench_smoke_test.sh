#!/usr/bin/env bash
# bench_smoke.sh over a program that a memory fault ends on a named thread
# (bench/fatal_signal_check.cpp): the run fails, naming the program and its
# status, and shows the program's report whole: the signal, the thread and
# frames of its stack. Run by CTest
# (BenchSmoke.AProgramEndedByAFatalSignalShowsItsThreadAndStack).
#
#   scripts/bench_smoke_test.sh <path of fatal_signal_check>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$("$here/bench_smoke.sh" "$program" 2>&1)
rc=$?
failures=0
expect() {
  if ! grep -qE "$1" <<<"$out"; then
    echo "missing: $1" >&2
    failures=$((failures + 1))
  fi
}
if ((rc == 0)); then
  echo "the run passed a program that a memory fault ended" >&2
  failures=$((failures + 1))
fi
expect '^bench smoke: failed: fatal_signal_check \(exit status 139\)$'
expect '^fatal signal SEGV on thread fault-check; its stack:$'
# The program's own frames (offsets in the stripped Test build) and the
# thread's start in the C library.
expect '^[^ ]*fatal_signal_check\(.*\) ?\[0x[0-9a-f]+\]$'
expect 'libc\.so\.6\(.*\) ?\[0x[0-9a-f]+\]$'
if ((failures > 0)); then
  echo "--- what the run printed:" >&2
  echo "$out" >&2
  exit 1
fi
echo "bench_smoke_test: the fault's report is shown"
