#pragma once
// Whether a process started by a test is gone.

#include <sys/types.h>

namespace mirbex::common::testing {

// True when no process has the id, or it has ended and waits only to be
// reaped (a zombie of a parent other than the test).
bool process_gone(pid_t pid);

// Polls process_gone for at most `limit_ms` milliseconds.
bool wait_process_gone(pid_t pid, int limit_ms = 60000);

}  // namespace mirbex::common::testing
