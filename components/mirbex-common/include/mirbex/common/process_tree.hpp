#pragma once
// The processes below a process, as Linux shows them in /proc, and how the
// server ends them.
//
// A process is known for sure only by its pid together with its start time
// (clock ticks after boot, /proc/<pid>/stat) and the boot: a pid alone may
// have been given to another process since. A recorded `ProcessIdentity`
// therefore counts as running only while all three match.
//
// end_trees() ends whole trees without letting one escape: it stops every
// process of the trees (SIGSTOP, so none can start another), looks again for
// children started meanwhile until no new one shows up, then kills them all
// (SIGKILL). Signals go through a pidfd opened and checked first, so a pid
// given to another process in between is never signalled.
//
//   const auto left = process_tree::end_trees({*identity_of(agent_pid)}, 2s);  // what is still there
//
// The server is a child subreaper (become_subreaper): a process whose parent
// ends is adopted by the server instead of init, so that whatever its
// children start, also after setsid or a double fork, stays below it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::common::process_tree {

// The most bytes read_proc_file reads of one small /proc file (a stat line,
// a list of children) unless told otherwise.
inline constexpr std::size_t kProcFileLimit = 64 * 1024;

// The text of a /proc file, read in one go up to `limit` bytes (the rest is
// not read); "" when it cannot be read.
std::string read_proc_file(const std::string& path, std::size_t limit = kProcFileLimit);

// The fields of /proc/<pid>/stat the server uses.
struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  // the first thread's: 'Z' (zombie) and 'X' (dead) once it has exited
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint32_t threads = 0;     // its threads not yet gone, the exited first one included
  std::uint64_t start_time = 0;  // clock ticks after boot

  // Ended, waiting to be reaped: its first thread has exited and no other
  // is left. A process killed shows 'Z' as soon as that thread is through,
  // while its other threads still tear it down (its memory, then its open
  // files, so the locks it holds too): until they are gone it has not ended.
  bool ended() const { return (state == 'Z' || state == 'X') && threads <= 1; }
};

// None when no process has that pid (or /proc cannot tell).
std::optional<ProcessStat> read_stat(pid_t pid);

// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
const std::string& boot_id();

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;
};

// The identity of a running process (none when it is gone or has ended).
std::optional<ProcessIdentity> identity_of(pid_t pid);
// Whether `pid` still runs the process recorded: same boot, same start time,
// not ended.
bool still_runs(const ProcessIdentity& identity);

// The children of `pid` (/proc/<pid>/task/*/children, or a scan of /proc
// where the kernel lacks those files).
std::vector<pid_t> children_of(pid_t pid);
// Every process below `pid`, `pid` itself left out.
std::vector<pid_t> descendants_of(pid_t pid);
// The running members of process group `group` (a scan of /proc, unless
// the kernel says the group has no process at all).
std::vector<pid_t> group_members(pid_t group);
// The same for the group that `leader` (running or ended, not yet reaped)
// led below a job's reaper: all of the group stays below that reaper, so
// only the tree below it is read, not every process of the machine (the
// scan of group_members where `leader` is no longer of the group or has no
// reaper of its own).
std::vector<pid_t> group_members_below_reaper(pid_t leader, pid_t group);

// The running processes whose environment (as it was when they started their
// program) holds `name`, with its value; a process whose environment this
// one may not read (another user's) is left out. With `stop`, the look ends
// before the next process once `stop()` holds (with what it found so far).
std::vector<std::pair<pid_t, std::string>> processes_with_variable(std::string_view name,
                                                                   const std::function<bool()>& stop = {});
// The value of `name` in the environment of `pid` (as above); none when it
// holds none or cannot be read.
std::optional<std::string> variable_of(pid_t pid, std::string_view name);
// Whether `part` is one of the '/'-separated parts of `value`.
bool holds_part(std::string_view value, std::string_view part);
// Every pid in /proc.
std::vector<pid_t> every_process();

// Ends the roots that still run (still_runs) and everything below them (see
// above); waits at most `limit` for them to be gone (ended counts as gone).
// The pids still running then, for example those the server may not signal.
std::vector<pid_t> end_trees(const std::vector<ProcessIdentity>& roots, std::chrono::milliseconds limit);
// Waits at most `limit` until each of the processes that still runs has
// ended (gone, or its number another's); signals nothing. The pids still
// running then.
std::vector<pid_t> wait_ended(const std::vector<ProcessIdentity>& processes, std::chrono::milliseconds limit);

// The running members of the process groups and the sessions that the
// roots lead (one scan of /proc), the roots left out. Only roots that still
// run count: the number of one that is gone may name another's group by now.
std::vector<ProcessIdentity> led_by(const std::vector<ProcessIdentity>& roots);
// end_trees of the roots together with what led_by finds: a job's whole
// tree as the kernel reports it, its groups and sessions included, whatever
// each process keeps in its environment.
std::vector<pid_t> end_jobs(const std::vector<ProcessIdentity>& roots, std::chrono::milliseconds limit);

// PR_SET_CHILD_SUBREAPER for this process; false when refused.
bool become_subreaper();
// Whether this process is a child subreaper.
bool is_subreaper();

}  // namespace mirbex::common::process_tree
