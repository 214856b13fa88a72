#pragma once
// Whether a process started by a test is gone; control groups hidden from
// the servers a test starts.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "mirbex/common/private_files.hpp"

namespace mirbex::common::testing {

// True when no process has the id, or it has ended and waits only to be
// reaped (a zombie of a parent other than the test).
bool process_gone(pid_t pid);

// True when no process is left in process group `group` (ended ones
// waiting to be reaped count as left). A look that signals nothing: a
// number given to another group meanwhile only keeps it false longer.
bool group_gone(pid_t group);

// Waits at most `limit_ms` milliseconds for the process that has `pid` at
// the call to be gone (FoundProcess::of, below): true at once when none
// runs with it.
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

// Tests signal processes only through this (a house rule refuses a bare
// kill() in tests and benchmarks): a process a test started itself is held
// by it from its start, before the test reaps it (FoundProcess::of(pid)
// right after the fork), or as soon as the test learns its pid otherwise.
//
// A process a test found rather than started and reaps itself (a server's
// child, an agent's, a pid a program wrote down), held from the moment it
// was found. Once it ends, another reaps it and its pid may be given to any
// process of the machine (another test's program, another test's server):
// a later kill(pid) would hit that one. So it is signalled only through a
// pidfd opened when it was found and checked against its start time, and
// waited for on that pidfd. Copies hold the same pidfd; an empty one (no
// such process was running when looked for) counts as gone.
class FoundProcess {
 public:
  FoundProcess() = default;
  // Empty when no running process has `pid` now. With `start_time` (clock
  // ticks after boot, as recorded), only that very process is taken.
  static FoundProcess of(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

  explicit operator bool() const { return pidfd_ != nullptr; }
  // The pid it had when found (0 when empty), for messages.
  pid_t pid() const { return pid_; }
  // Its start time (clock ticks after boot).
  std::uint64_t start_time() const { return start_time_; }
  // Still running (ended and waiting to be reaped counts as gone).
  bool runs() const;
  // Sends `signal` to this process only; false once it is gone.
  bool signal(int signal) const;
  // Sends `signal` to the process group this process leads (or led: also
  // once it has ended, while a member is left); false when none is left.
  // A group is signalled only so: its number, once every member is gone,
  // may be given to any process (another test's server, whose reaper leads
  // a group of its own).
  bool signal_group(int signal) const;
  // Whether a process of that group is left (ended ones waiting to be
  // reaped count).
  bool group_left() const { return signal_group(0); }
  // Waits at most `limit_ms` for it to end; true once it has.
  bool wait_gone(int limit_ms = 60000) const;

 private:
  pid_t pid_ = 0;
  std::uint64_t start_time_ = 0;
  std::shared_ptr<const UniqueFd> pidfd_;
};

std::ostream& operator<<(std::ostream& out, const FoundProcess& process);

// FoundProcess::of each pid that still runs, in order (those gone left out).
std::vector<FoundProcess> found_processes(const std::vector<pid_t>& pids);
// SIGKILL to each that still runs, then waits at most `limit_ms` for all;
// true when all are gone.
bool kill_found(const std::vector<FoundProcess>& processes, int limit_ms = 5000);

// Moves this process into a mount namespace of its own (private, so that
// nothing reaches the machine's) and unmounts every control group hierarchy
// of version 2 there, so that what it starts from now on finds none and
// contains its jobs by their reapers alone. False where that is not
// allowed (no privilege, or other threads sharing this one's folders),
// perhaps after the move (setns to the former namespace goes back).
bool hide_control_groups();

}  // namespace mirbex::common::testing
