#pragma once
// Whether a process started by a test is gone; control groups hidden from
// the servers a test starts.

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

// Moves this process into a mount namespace of its own (private, so that
// nothing reaches the machine's) and unmounts every control group hierarchy
// of version 2 there, so that what it starts from now on finds none and
// contains its jobs by their reapers alone. False where that is not
// allowed (no privilege, or other threads sharing this one's folders),
// perhaps after the move (setns to the former namespace goes back).
bool hide_control_groups();

}  // namespace mirbex::common::testing
