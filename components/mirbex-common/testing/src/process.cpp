/*
 * Looks at, signals and awaits processes for tests, and can take the cgroup2 mounts out of the
 * caller's view. Plain pid questions read the process's stat once, and an answer may be stale when
 * it returns. FoundProcess instead holds a pidfd, so its later signals and waits stay with the
 * process first found, even if the number is given out again.
 */
#include "mirbex/common/testing/process.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace mirbex::common::testing {

bool process_gone(pid_t pid) {
  const auto stat = process_tree::read_stat(pid);
  return !stat || stat->ended();
}

// Signal 0 only checks. A refusal for lack of permission still means the group exists, so only
// ESRCH counts; 0 is excluded because it would address the caller's own group.
bool group_gone(pid_t group) { return group > 0 && ::kill(-group, 0) != 0 && errno == ESRCH; }

bool wait_process_gone(pid_t pid, int limit_ms) {
  // Held from the first look: a number looked up again at each turn would
  // name the next process given it once this one ended.
  return FoundProcess::of(pid).wait_gone(limit_ms);
}

pid_t parent_of(pid_t pid) {
  const auto stat = process_tree::read_stat(pid);
  return stat ? stat->parent : 0;
}

bool process_stopped(pid_t pid) {
  const auto stat = process_tree::read_stat(pid);
  // 't' is a stop under a tracer.
  return stat && (stat->state == 'T' || stat->state == 't');
}

namespace {

// The children of `parent` with their state letter ("R", "S", "Z", ...).
std::vector<std::pair<pid_t, char>> children_with_state(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name may itself hold spaces and parentheses, so the last ')' ends it: in "42 (a)
    // b) S 7" two characters further is 'S', then parent 7. A process that ended since the listing
    // leaves the line empty and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.emplace_back(static_cast<pid_t>(std::stoi(name)), state);
  }
  return out;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : children_with_state(parent)) out.push_back(pid);
  return out;
}

std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : children_with_state(parent))
    if (state == 'Z') out.push_back(pid);
  return out;
}

// Gives an empty value for a process that is missing, ended or, by its start time, another one
// under the same number.
FoundProcess FoundProcess::of(pid_t pid, std::optional<std::uint64_t> start_time) {
  FoundProcess found;
  if (pid <= 0) return found;
  UniqueFd pidfd(pidfd::open(pid));
  if (!pidfd) return found;
  // Read after the pidfd was opened: both name the same process.
  const auto stat = process_tree::read_stat(pid);
  if (!stat || stat->ended() || (start_time && stat->start_time != *start_time)) return found;
  found.pid_ = pid;
  found.start_time_ = stat->start_time;
  // Copies share the one descriptor, closed with the last of them.
  found.pidfd_ = std::make_shared<const UniqueFd>(std::move(pidfd));
  return found;
}

bool FoundProcess::runs() const {
  if (!pidfd_) return false;
  return !pidfd::ended(pidfd_->get());
}

bool FoundProcess::signal(int signal) const { return pidfd_ && pidfd::send_signal(pidfd_->get(), signal); }

bool FoundProcess::signal_group(int signal) const {
  return pidfd_ && pidfd::send_group_signal(pidfd_->get(), signal);
}

bool FoundProcess::wait_gone(int limit_ms) const {
  // An empty value counts as gone at once.
  return !pidfd_ || pidfd::wait_ended(pidfd_->get(), limit_ms);
}

std::ostream& operator<<(std::ostream& out, const FoundProcess& process) { return out << process.pid(); }

std::vector<FoundProcess> found_processes(const std::vector<pid_t>& pids) {
  std::vector<FoundProcess> out;
  for (const pid_t pid : pids)
    if (auto found = FoundProcess::of(pid)) out.push_back(std::move(found));
  return out;
}

bool kill_found(const std::vector<FoundProcess>& processes, int limit_ms) {
  for (const auto& process : processes) (void)process.signal(SIGKILL);
  // One deadline for all: with a limit of 1000 ms, if the first takes 700 the second has 300 left.
  // Past it, the rest are still looked at with a wait of 0.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool all = true;
  for (const auto& process : processes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    all &= process.wait_gone(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  }
  return all;
}

bool hide_control_groups() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Made private before any unmount, or the unmounts below could spread to the namespace this one
  // was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto separator = line.find(" - ");
    // The file system type follows " - "; the blank in "cgroup2 " makes it match the whole word.
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string field;
    // The fifth field is the mount point, left in `field` when the loop ends.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    points.push_back(field);
  }
  // (The deepest first.)
  std::ranges::sort(points, std::greater<>());
  // A path sorts after its own prefix, so descending order unmounts /a/b before /a.
  for (const auto& point : points)
    if (::umount2(point.c_str(), MNT_DETACH) != 0) return false;
  return true;
}

}  // namespace mirbex::common::testing
