#pragma once
// What /proc tells about a running child process, for the benchmarks that
// run the real executable.

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The value of a "Key:  value kB" line of /proc/PID/status (-1: none).
inline long status_field(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Where a process's resident memory lies, in kB (from /proc/PID/smaps):
// the pages of its own executable, of the shared libraries and other files
// it maps, and anonymous memory (heap, arenas, stacks).
struct ResidentParts {
  long own_kb = 0;
  long files_kb = 0;
  long anonymous_kb = 0;
};
inline ResidentParts resident_parts(pid_t pid) {
  ResidentParts parts;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string mapped;  // the file of the mapping the lines below belong to
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line.front())) &&
        line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": the path is what follows
      // the inode, after its padding.
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, mapped);
      if (inode == "0") mapped.clear();
      continue;
    }
    if (!line.starts_with("Rss:")) continue;
    const long kb = std::stol(line.substr(4));
    if (mapped.empty() || mapped.front() == '[')
      parts.anonymous_kb += kb;
    else if (mapped == exe)
      parts.own_kb += kb;
    else
      parts.files_kb += kb;
  }
  return parts;
}

// Pool threads that start for the start-up's blocking work end after their
// idle limit; idle means none is left.
inline bool blocking_threads_gone(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "mirbex-blocking") return false;
  }
  return true;
}

// CPU time the process has used so far, all its threads together (the first
// field of /proc/PID/task/TID/schedstat, in nanoseconds): unlike the wall
// time, barely moved by other load on the machine.
inline double cpu_ms(pid_t pid) {
  double total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e6;
  }
  return total;
}

// CPU time the process has used so far, user and system, every thread it
// has had together, those that have ended too (utime and stime of
// /proc/PID/stat), in milliseconds; -1 when it cannot be read.
inline double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  // The fields after the name, from the state (the third) on.
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  for (int at = 3; at <= 15 && fields >> field; ++at)
    if (at >= 14) ticks += std::stod(field);
  return 1000.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the processes `pids` hold together: their count, resident memory and
// proportional set size (shared pages split among their users), in kB.
struct TreeMemory {
  double processes = 0;
  double rss_kb = 0;
  double pss_kb = 0;
};
inline TreeMemory tree_memory(const std::vector<pid_t>& pids) {
  TreeMemory out;
  for (const pid_t pid : pids) {
    const long rss = status_field(pid, "VmRSS");
    if (rss < 0) continue;  // gone meanwhile
    out.processes += 1;
    out.rss_kb += static_cast<double>(rss);
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) out.pss_kb += std::stod(line.substr(4));
    }
  }
  return out;
}

}  // namespace bench
