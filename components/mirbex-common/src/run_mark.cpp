/*
 * Builds and reads a text mark that ties a process to a data folder and to one server process, and
 * uses it to judge running processes. A mark has four fields split by dots: a hash of the folder
 * path, then the server's pid, start time and boot id. The checks at the end read the mark from a
 * variable of another process and combine it with what that process or its ancestors run.
 */
#include "mirbex/common/run_mark.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/siphash.hpp"

namespace mirbex::common {

namespace tree = process_tree;

namespace {

// The most parents looked at above a process for its reaper: a job's tree is
// far shallower, and a loop of numbers reused meanwhile ends here.
constexpr int kAncestorLimit = 1024;

}  // namespace

std::string data_folder_key(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Different spellings of one folder, such as through a symlink or "..", resolve to one path and
  // so give one key.
  auto folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir;
  SipHasher13 hasher;
  hasher.write(folder.native());
  return fmt::format("{:016x}", hasher.finish());
}

std::string run_mark_of(const std::filesystem::path& data_dir, const tree::ProcessIdentity& server) {
  return fmt::format("{}.{}.{}.{}", data_folder_key(data_dir), server.pid, server.start_time, server.boot_id);
}

std::optional<RunMark> read_run_mark(std::string_view text) {
  RunMark mark;
  const auto take = [&text]() {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return part;
  };
  mark.folder = take();
  const auto pid = take();
  const auto start = take();
  // The boot id takes all that remains, so dots within it survive.
  mark.server.boot_id = std::string(text);
  const auto number = [](std::string_view digits, auto& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The parse must use up the whole field: "12x" and an empty field both fail.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (mark.folder.empty() || mark.server.boot_id.empty() || !number(pid, mark.server.pid) ||
      !number(start, mark.server.start_time))
    return std::nullopt;
  return mark;
}

bool carries_folder_mark(pid_t pid, std::string_view folder) {
  const auto value = tree::variable_of(pid, kChildMarkVariable);
  const auto mark = value ? read_run_mark(*value) : std::nullopt;
  return mark && mark->folder == folder;
}

bool runs_a_keeper(pid_t pid) {
  const std::string line = tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", 4096);
  const auto first = line.find('\0');
  // The first argument after the program name must equal the command in full; matching its closing
  // zero byte refuses a longer word that only begins with it.
  return first != std::string::npos &&
         std::string_view(line).substr(first + 1).starts_with(std::string(kKeeperCommand) + '\0');
}

bool started_over(const tree::ProcessIdentity& process, std::string_view folder) {
  return tree::still_runs(process) && (runs_a_reaper(process.pid) || runs_a_keeper(process.pid)) &&
         carries_folder_mark(process.pid, folder);
}

bool runs_below_own_reaper(const tree::ProcessIdentity& process, std::string_view folder) {
  if (!tree::still_runs(process) || !carries_folder_mark(process.pid, folder)) return false;
  auto stat = tree::read_stat(process.pid);
  for (int step = 0; stat && stat->parent > 1 && step < kAncestorLimit; ++step) {
    const pid_t parent = stat->parent;
    // The nearest reaper or keeper above decides alone; one further up is not tried, even if its
    // folder matches.
    if (runs_a_reaper(parent) || runs_a_keeper(parent)) {
      const auto above = tree::identity_of(parent);
      return above && started_over(*above, folder);
    }
    stat = tree::read_stat(parent);
  }
  return false;
}

}  // namespace mirbex::common
