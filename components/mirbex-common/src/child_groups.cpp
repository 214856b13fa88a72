// The control groups that contain jobs: one per job, below this process's
// own (cgroup version 2), named after this process, ended at once with
// everything in it.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "child_process_parts.hpp"

namespace mirbex::common {

namespace child_parts {

namespace {

constexpr std::string_view kGroupPrefix = "mirbex-job.";

// The fields of a mountinfo line, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

bool write_text(const std::filesystem::path& file, std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  ssize_t n = 0;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

// Whether the group holds no process (cgroup.events: "populated 0").
bool emptied(int events_fd) {
  std::array<char, 256> text{};
  const ssize_t n = ::pread(events_fd, text.data(), text.size() - 1, 0);
  if (n <= 0) return true;  // (the group is gone)
  return std::string_view(text.data(), static_cast<std::size_t>(n)).find("populated 0") !=
         std::string_view::npos;
}

// The groups below `group`, deepest first, and `group` last.
void folders_below(const std::filesystem::path& group, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders_below(it->path(), out);
  }
  out.push_back(group);
}

// Calls `use` with each process or thread id (above 1) that the group's
// file `list` (cgroup.procs, cgroup.threads) names.
template <class Use>
void for_each_id_in(const std::filesystem::path& list, Use&& use) {
  const std::string text = process_tree::read_proc_file(list.string(), std::size_t{1} << 20);
  for (std::string_view ids = text; !ids.empty();) {
    const auto end = ids.find('\n');
    const auto number = ids.substr(0, end);
    pid_t id = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), id).ec == std::errc() && id > 1)
      use(id);
    if (end == std::string_view::npos) break;
    ids.remove_prefix(end + 1);
  }
}

// The pid and start time that name the process a group of `name` belongs
// to (mirbex-job.<pid>.<start time>.<n>), or none.
std::optional<std::pair<pid_t, std::uint64_t>> owner_of(std::string_view name) {
  if (!name.starts_with(kGroupPrefix)) return std::nullopt;
  name.remove_prefix(kGroupPrefix.size());
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = name.find('.');
    const auto part = name.substr(0, dot);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if ((dot == std::string_view::npos) != (i + 1 == numbers.size())) return std::nullopt;
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  if (numbers[0] <= 1 || numbers[0] > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return std::make_pair(static_cast<pid_t>(numbers[0]), numbers[1]);
}

}  // namespace

std::filesystem::path own_control_group() {
  std::string path;
  // Held for the loop: a view of the read's temporary would outlive it.
  const std::string groups = process_tree::read_proc_file("/proc/self/cgroup");
  for (std::string_view text = groups; !text.empty();) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (path.empty() || !path.starts_with('/')) return {};
  const std::string mounts = process_tree::read_proc_file("/proc/self/mountinfo", std::size_t{4} << 20);
  for (std::string_view text = mounts; !text.empty();) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (end == std::string_view::npos)
      text = {};
    else
      text.remove_prefix(end + 1);
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
    const auto fields = fields_of(line.substr(0, separator));
    if (fields.size() < 5 || fields[4].find('\\') != std::string_view::npos) continue;
    const std::string_view root = fields[3];
    std::string_view below(path);
    if (root != "/") {
      if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/')) continue;
      below.remove_prefix(root.size());
    }
    std::filesystem::path group = std::string(fields[4]) + std::string(below);
    std::error_code ec;
    if (std::filesystem::is_regular_file(group / "cgroup.procs", ec)) return group.lexically_normal();
  }
  return {};
}

std::string job_group_name(std::uint64_t n) {
  static const std::uint64_t start = [] {
    const auto stat = process_tree::read_stat(::getpid());
    return stat ? stat->start_time : 0;
  }();
  return fmt::format("{}{}.{}.{}", kGroupPrefix, ::getpid(), start, n);
}

void yield_job_group(const std::filesystem::path& group, pid_t reaper) {
  std::vector<std::filesystem::path> folders;
  folders_below(group, folders);
  for (const auto& folder : folders) {
    for_each_id_in(folder / "cgroup.threads", [reaper](pid_t tid) {
      if (tid != reaper) yield_thread(tid);
    });
  }
}

std::size_t end_job_groups(const std::vector<std::filesystem::path>& groups,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Every group is told to end first, then all are waited for together:
  // the wait is one limit however many there are.
  std::vector<UniqueFd> events;
  events.reserve(groups.size());
  for (const auto& group : groups) {
    events.emplace_back(::open((group / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (write_text(group / "cgroup.kill", "1")) continue;
    // A kernel without cgroup.kill: the group is frozen (none of it starts
    // another), each process killed, then thawed to die.
    (void)write_text(group / "cgroup.freeze", "1");
    std::vector<std::filesystem::path> folders;
    folders_below(group, folders);
    for (const auto& folder : folders)
      for_each_id_in(folder / "cgroup.procs", [](pid_t pid) { ::kill(pid, SIGKILL); });
    (void)write_text(group / "cgroup.freeze", "0");
  }
  for (;;) {
    std::vector<pollfd> waiting;
    for (const auto& fd : events)
      if (fd && !emptied(fd.get())) waiting.push_back(pollfd{fd.get(), POLLPRI, 0});
    if (waiting.empty()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // (cgroup.events tells of a change as a priority event.)
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  std::size_t removed = 0;
  for (const auto& group : groups) {
    std::vector<std::filesystem::path> folders;
    folders_below(group, folders);
    bool gone = true;
    for (const auto& folder : folders) gone = ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
    if (gone) ++removed;
  }
  return removed;
}

bool end_job_group(const std::filesystem::path& group, std::chrono::milliseconds limit) {
  return end_job_groups({group}, limit) == 1;
}

}  // namespace child_parts

using namespace child_parts;

std::size_t end_job_groups_left() {
  const auto own = own_control_group();
  if (own.empty()) return 0;
  const auto self = process_tree::identity_of(::getpid());
  std::vector<std::filesystem::path> left;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().native());
    if (!owner || !it->is_directory(ec)) continue;
    // A group of this process, or of a server that still runs, is its own.
    if (self && owner->first == self->pid && owner->second == self->start_time) continue;
    if (process_tree::still_runs(
            process_tree::ProcessIdentity{owner->first, owner->second, process_tree::boot_id()}))
      continue;
    left.push_back(it->path());
  }
  return left.empty() ? 0 : child_parts::end_job_groups(left, kJobEndLimit);
}

}  // namespace mirbex::common
