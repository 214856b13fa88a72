#include "mirbex/common/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

#include "mirbex/common/private_files.hpp"

namespace mirbex::common::process_tree {

namespace fs = std::filesystem;

namespace {

// How many times end_trees looks again for children started while it was
// stopping their parents.
constexpr int kStopRounds = 64;

// The most bytes read of a process's environment; the rest is not looked at.
constexpr std::size_t kEnvironmentLimit = 1024 * 1024;

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The pids listed in `text`, separated by blanks or line breaks.
void append_pids(std::string_view text, std::vector<pid_t>& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(" \n", start), text.size());
    pid_t pid = 0;
    if (parse_number(text.substr(start, end - start), pid) && pid > 0) out.push_back(pid);
    at = end;
  }
}

// Every pid that has a folder in /proc.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (parse_number(it->path().filename().native(), pid) && pid > 0) out.push_back(pid);
  }
  return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// One process end_trees holds: a pidfd (when the kernel has them) that keeps
// naming this process whatever becomes of its pid, and its start time.
struct Held {
  UniqueFd pidfd;
  std::uint64_t start_time = 0;
};

bool send(pid_t pid, const Held& held, int signal) {
#ifdef SYS_pidfd_send_signal
  if (held.pidfd) return ::syscall(SYS_pidfd_send_signal, held.pidfd.get(), signal, nullptr, 0) == 0;
#endif
  return ::kill(pid, signal) == 0;
}

bool gone(pid_t pid, const Held& held) {
  const auto stat = read_stat(pid);
  return !stat || stat->ended() || stat->start_time != held.start_time;
}

// Waits at most `limit` until every process held is gone (ended counts as
// gone); the pids still running then.
std::vector<pid_t> wait_gone(const std::map<pid_t, Held>& held, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  std::vector<pid_t> left;
  for (;;) {
    left.clear();
    for (const auto& [pid, entry] : held)
      if (!gone(pid, entry)) left.push_back(pid);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return left;
}

}  // namespace

std::string read_proc_file(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  std::array<char, 4096> buffer;
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<ProcessStat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime ...": the name may hold blanks and parentheses, so
  // the fields are counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 2);
  while (!rest.empty() && fields.size() < 20) {
    const auto blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // fields[0] is the state (field 3 of the line), fields[17] the number of
  // threads (field 20), fields[19] the start time (field 22).
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStat stat;
  stat.pid = pid;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.parent) || !parse_number(fields[2], stat.group) ||
      !parse_number(fields[3], stat.session) || !parse_number(fields[17], stat.threads) ||
      !parse_number(fields[19], stat.start_time))
    return std::nullopt;
  return stat;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_proc_file("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

std::optional<ProcessIdentity> identity_of(pid_t pid) {
  const auto stat = read_stat(pid);
  if (!stat || stat->ended()) return std::nullopt;
  return ProcessIdentity{pid, stat->start_time, boot_id()};
}

bool still_runs(const ProcessIdentity& identity) {
  if (identity.boot_id.empty() || identity.boot_id != boot_id()) return false;
  const auto stat = read_stat(identity.pid);
  return stat && !stat->ended() && stat->start_time == identity.start_time;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool listed = false;
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().native() + "/children";
    if (::access(file.c_str(), R_OK) != 0) continue;
    listed = true;
    append_pids(read_proc_file(file), out);
  }
  if (!listed && ::access(tasks.c_str(), F_OK) == 0) {
    // A kernel without the children files: every process's parent is read.
    for (const pid_t candidate : all_pids()) {
      const auto stat = read_stat(candidate);
      if (stat && stat->parent == pid) out.push_back(candidate);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> pending = {pid};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    for (const pid_t child : children_of(next)) {
      // (A pid met twice would be a cycle only a reused pid could make.)
      if (child == pid || std::find(out.begin(), out.end(), child) != out.end()) continue;
      out.push_back(child);
      pending.push_back(child);
    }
  }
  return out;
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  if (group <= 0) return out;
  // A group without a process (the common case: a former run's group after
  // its keeper) is told by the kernel, without a look at every process.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return out;
  for (const pid_t pid : all_pids()) {
    const auto stat = read_stat(pid);
    if (stat && !stat->ended() && stat->group == group) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> group_members_below_reaper(pid_t leader, pid_t group) {
  const auto stat = read_stat(leader);
  if (!stat || stat->group != group || stat->parent <= 1 || stat->parent == ::getpid())
    return group_members(group);
  std::vector<pid_t> out;
  for (const pid_t below : descendants_of(stat->parent)) {
    const auto member = read_stat(below);
    if (member && !member->ended() && member->group == group) out.push_back(below);
  }
  return out;
}

std::optional<std::string> variable_of(pid_t pid, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  const std::string environment =
      read_proc_file("/proc/" + std::to_string(pid) + "/environ", kEnvironmentLimit);
  for (std::size_t at = 0; at < environment.size();) {
    const auto end = std::min(environment.find('\0', at), environment.size());
    const std::string_view entry(environment.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

bool holds_part(std::string_view value, std::string_view part) {
  if (part.empty()) return false;
  for (std::size_t at = 0; at <= value.size();) {
    const auto end = std::min(value.find('/', at), value.size());
    if (value.substr(at, end - at) == part) return true;
    at = end + 1;
  }
  return false;
}

std::vector<std::pair<pid_t, std::string>> processes_with_variable(std::string_view name,
                                                                   const std::function<bool()>& stop) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const pid_t pid : all_pids()) {
    if (stop && stop()) break;
    auto value = variable_of(pid, name);
    if (!value) continue;
    const auto stat = read_stat(pid);
    if (stat && !stat->ended()) out.emplace_back(pid, std::move(*value));
  }
  return out;
}

std::vector<pid_t> every_process() { return all_pids(); }

std::vector<pid_t> end_trees(const std::vector<ProcessIdentity>& roots, std::chrono::milliseconds limit) {
  std::map<pid_t, Held> held;
  // Takes `pid` when it is the process meant (`fits` its stat, read after
  // the pidfd was opened, so both name the same process) and stops it.
  const auto take = [&held](pid_t pid, const auto& fits) {
    if (held.contains(pid)) return false;
    Held entry;
    entry.pidfd = UniqueFd(open_pidfd(pid));
    if (!entry.pidfd && errno == ESRCH) return false;
    const auto stat = read_stat(pid);
    if (!stat || stat->ended() || !fits(*stat)) return false;
    entry.start_time = stat->start_time;
    (void)send(pid, entry, SIGSTOP);
    held.emplace(pid, std::move(entry));
    return true;
  };
  for (const auto& root : roots) {
    if (root.boot_id.empty() || root.boot_id != boot_id()) continue;
    take(root.pid, [&root](const ProcessStat& stat) { return stat.start_time == root.start_time; });
  }
  // Stopped processes start nothing more; what they started before they
  // stopped shows up in the next round.
  for (int round = 0; round < kStopRounds; ++round) {
    bool found = false;
    std::vector<pid_t> parents;
    for (const auto& [pid, entry] : held) parents.push_back(pid);
    for (const pid_t parent : parents) {
      for (const pid_t child : children_of(parent))
        found |= take(child, [parent](const ProcessStat& stat) { return stat.parent == parent; });
    }
    if (!found) break;
  }
  for (const auto& [pid, entry] : held) (void)send(pid, entry, SIGKILL);
  return wait_gone(held, limit);
}

std::vector<pid_t> wait_ended(const std::vector<ProcessIdentity>& processes,
                              std::chrono::milliseconds limit) {
  std::map<pid_t, Held> held;
  for (const auto& process : processes) {
    if (process.boot_id.empty() || process.boot_id != boot_id() || held.contains(process.pid)) continue;
    const auto stat = read_stat(process.pid);
    if (!stat || stat->ended() || stat->start_time != process.start_time) continue;
    Held entry;
    entry.start_time = stat->start_time;
    held.emplace(process.pid, std::move(entry));
  }
  return wait_gone(held, limit);
}

std::vector<ProcessIdentity> led_by(const std::vector<ProcessIdentity>& roots) {
  std::vector<pid_t> leaders;
  for (const auto& root : roots)
    if (still_runs(root)) leaders.push_back(root.pid);
  std::vector<ProcessIdentity> out;
  if (leaders.empty()) return out;
  const auto leads = [&leaders](pid_t id) {
    return std::find(leaders.begin(), leaders.end(), id) != leaders.end();
  };
  for (const pid_t pid : all_pids()) {
    const auto stat = read_stat(pid);
    if (!stat || stat->ended() || leads(pid) || (!leads(stat->group) && !leads(stat->session))) continue;
    out.push_back(ProcessIdentity{pid, stat->start_time, boot_id()});
  }
  return out;
}

std::vector<pid_t> end_jobs(const std::vector<ProcessIdentity>& roots, std::chrono::milliseconds limit) {
  auto all = roots;
  const auto members = led_by(roots);
  all.insert(all.end(), members.begin(), members.end());
  return end_trees(all, limit);
}

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool is_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

}  // namespace mirbex::common::process_tree
