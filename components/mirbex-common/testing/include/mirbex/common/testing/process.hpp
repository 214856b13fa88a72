#pragma once
// Whether a process started by a test is gone.

#include <sys/types.h>

#include <vector>

namespace mirbex::common::testing {

// True when no process has the id, or it has ended and waits only to be
// reaped (a zombie of a parent other than the test).
bool process_gone(pid_t pid);

// Polls process_gone for at most `limit_ms` milliseconds.
bool wait_process_gone(pid_t pid, int limit_ms = 60000);

// The parent of `pid` as the kernel shows it (the reaper above a job's
// program); 0 when there is no such process.
pid_t parent_of(pid_t pid);
// Whether `pid` is stopped (SIGSTOP, or traced).
bool process_stopped(pid_t pid);

// The children of `parent`, running or not.
std::vector<pid_t> children_of(pid_t parent);
// The children of `parent` that have ended and wait to be reaped.
std::vector<pid_t> zombies_of(pid_t parent);

}  // namespace mirbex::common::testing
