// The record of children as read: what a killed server's keeper and the
// next start end (the spawner writes it, child_spawner.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "child_process_parts.hpp"
#include "child_reaper.hpp"

namespace mirbex::common {

using namespace child_parts;

std::vector<process_tree::ProcessIdentity> recorded_children(const std::filesystem::path& path) {
  return read_children_record(path).value_or(std::vector<process_tree::ProcessIdentity>{});
}

namespace {

// The numbers of one record line after its kind ("+ 12 34": 12 and 34),
// as many as `out` holds and no more; false otherwise.
template <std::size_t N>
bool numbers_of(std::string_view rest, std::array<std::uint64_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto blank = rest.find(' ');
    if ((blank == std::string_view::npos) != (i + 1 == N)) return false;
    const auto part = rest.substr(0, blank);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return false;
    if (blank != std::string_view::npos) rest.remove_prefix(blank + 1);
  }
  return true;
}

bool is_pid(std::uint64_t n) {
  return n > 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
}

// A record as read: its boot, and the children started and not reaped, each
// with the group of its program (none: 0) and that program's start time.
struct ReadRecord {
  std::string boot;
  // The server that wrote it (its head's second line; none in a record of
  // an earlier version).
  std::optional<std::pair<pid_t, std::uint64_t>> server;
  struct Child {
    bool running = false;
    pid_t program = 0;
    std::uint64_t program_start = 0;
  };
  std::map<std::pair<pid_t, std::uint64_t>, Child> children;
};

std::expected<ReadRecord, std::error_code> read_all_of_record(const std::filesystem::path& path) {
  ReadRecord record;
  // Never blocking (a FIFO in its place would hold the reader until a
  // writer came) and never through a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return record;
    return std::unexpected(child_errno(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(child_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(child_errno(ENOTSUP));
  std::string text;
  std::array<char, 16384> buffer;
  while (text.size() < kChildRecordLimit) {
    const ssize_t n =
        ::read(fd.get(), buffer.data(), std::min(buffer.size(), kChildRecordLimit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // The server writes each child once: its "+" line (with, below a reaper,
  // its group's "g" line right after it, in the same write, before the
  // job's program runs) and at its end a "-" line. A job runs as the
  // server's user and may append lines of its own: only the first "+" of a
  // child counts, a "g" line only right after that "+", and nothing after
  // its "-" (a later line never replaces an earlier one).
  std::size_t at = 0;
  const ReadRecord::Child* just_started = nullptr;
  std::pair<pid_t, std::uint64_t> just_started_key{};
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;  // (a line cut off by a kill is not read)
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const auto* previous = std::exchange(just_started, nullptr);
    if (line.starts_with("boot ")) {
      // (Once, as the first line.)
      if (record.boot.empty() && record.children.empty()) record.boot = std::string(line.substr(5));
      continue;
    }
    if (line.starts_with("server ")) {
      // (Once, as the second line: written with the first, before any child
      // ran that could append one.)
      std::array<std::uint64_t, 2> n{};
      if (!record.boot.empty() && record.children.empty() && !record.server &&
          numbers_of(line.substr(7), n) && is_pid(n[0]))
        record.server = std::pair{static_cast<pid_t>(n[0]), n[1]};
      continue;
    }
    if (line.size() < 2 || line[1] != ' ') continue;
    const auto rest = line.substr(2);
    if (line[0] == '+' || line[0] == '-') {
      std::array<std::uint64_t, 2> n{};
      if (!numbers_of(rest, n) || !is_pid(n[0])) continue;
      const std::pair<pid_t, std::uint64_t> key{static_cast<pid_t>(n[0]), n[1]};
      const auto [child, fresh] = record.children.try_emplace(key);
      if (line[0] == '-') {
        child->second.running = false;
      } else if (fresh) {
        child->second.running = true;
        just_started = &child->second;
        just_started_key = key;
      }
    } else if (line[0] == 'g' && previous != nullptr) {
      std::array<std::uint64_t, 4> n{};
      if (!numbers_of(rest, n) || !is_pid(n[0]) || !is_pid(n[2])) continue;
      if (just_started_key != std::pair<pid_t, std::uint64_t>{static_cast<pid_t>(n[0]), n[1]}) continue;
      auto& child = record.children[just_started_key];
      child.program = static_cast<pid_t>(n[2]);
      child.program_start = n[3];
    }
  }
  return record;
}

// The record, or an empty one when `written_by` is given and is not the
// server that wrote it.
std::expected<ReadRecord, std::error_code> read_record(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by) {
  auto record = read_all_of_record(path);
  if (!record || !written_by) return record;
  if (record->server != std::pair{written_by->pid, written_by->start_time} ||
      record->boot != written_by->boot_id)
    return ReadRecord{};
  return record;
}

}  // namespace

std::expected<std::vector<process_tree::ProcessIdentity>, std::error_code> read_children_record(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by) {
  auto record = read_record(path, written_by);
  if (!record) return std::unexpected(record.error());
  std::vector<process_tree::ProcessIdentity> out;
  for (const auto& [key, child] : record->children)
    if (child.running) out.push_back(process_tree::ProcessIdentity{key.first, key.second, record->boot});
  return out;
}

bool runs_a_reaper(pid_t pid) {
  const std::string line = process_tree::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", 256);
  const std::string expected = std::string(kReaperName) + '\0' + std::string(kReaperCommand) + '\0';
  return line.starts_with(expected);
}

namespace {

// Whether a recorded group is the job's. Its number is the job's while its
// leader is the program or gone (a number a group still holds is given to
// no new process). A program that still runs is its reaper's child (it dies
// with it otherwise): a leader that runs below anything else is not the
// job's, whatever a line appended to the record says, unless its reaper is
// gone: then it may be the program between its reaper's end and its own
// (the parent-death signal on its way), which its end tells.
enum class GroupIs { Jobs, Anothers, InDoubt };

GroupIs judge_group(const std::pair<pid_t, std::uint64_t>& reaper, const ReadRecord::Child& child,
                    const std::string& boot) {
  const auto leader = process_tree::read_stat(child.program);
  if (!leader) return GroupIs::Jobs;
  if (leader->start_time != child.program_start) return GroupIs::Anothers;
  if (leader->ended() || leader->parent == reaper.first) return GroupIs::Jobs;
  return process_tree::still_runs({reaper.first, reaper.second, boot}) ? GroupIs::Anothers : GroupIs::InDoubt;
}

}  // namespace

std::vector<process_tree::ProcessIdentity> recorded_leaders_in_doubt(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by) {
  std::vector<process_tree::ProcessIdentity> out;
  const auto record = read_record(path, written_by);
  if (!record || record->boot.empty() || record->boot != process_tree::boot_id()) return out;
  for (const auto& [key, child] : record->children)
    if (child.running && child.program > 0 && judge_group(key, child, record->boot) == GroupIs::InDoubt)
      out.push_back(process_tree::ProcessIdentity{child.program, child.program_start, record->boot});
  return out;
}

std::vector<process_tree::ProcessIdentity> left_in_recorded_groups(
    const std::filesystem::path& path, const std::optional<process_tree::ProcessIdentity>& written_by) {
  std::vector<process_tree::ProcessIdentity> out;
  const auto record = read_record(path, written_by);
  if (!record || record->boot.empty() || record->boot != process_tree::boot_id()) return out;
  for (const auto& [key, child] : record->children) {
    if (!child.running || child.program <= 0 || judge_group(key, child, record->boot) != GroupIs::Jobs)
      continue;
    for (const pid_t member : process_tree::group_members(child.program)) {
      const auto stat = process_tree::read_stat(member);
      if (!stat || stat->ended() || stat->group != child.program || stat->start_time < child.program_start)
        continue;
      out.push_back(process_tree::ProcessIdentity{member, stat->start_time, record->boot});
    }
  }
  return out;
}

}  // namespace mirbex::common
