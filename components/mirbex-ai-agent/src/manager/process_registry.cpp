#include "mirbex/ai_agent/manager/process_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/run_mark.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace mirbex::ai_agent::process_registry {

MIRBEX_RECORD(DetachedProcess, MIRBEX_FIELD(pid), MIRBEX_FIELD(process_group_id).omit_when_none(),
              MIRBEX_FIELD(process_start_time));
MIRBEX_RECORD(RegisteredAgentProcess, MIRBEX_FIELD(pid), MIRBEX_FIELD(process_group_id).omit_when_none(),
              MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(agent_type), MIRBEX_FIELD(backend).omit_when_none(),
              MIRBEX_FIELD(command_preview).omit_when_none(), MIRBEX_FIELD(registered_at_ms),
              MIRBEX_FIELD(process_start_time).omit_when_none(), MIRBEX_FIELD(boot_id).omit_when_none(),
              MIRBEX_FIELD(detached_processes).omit_when_none());
MIRBEX_RECORD(ProcessRegistry, MIRBEX_FIELD(version), MIRBEX_FIELD(processes));

namespace asio = boost::asio;
namespace tree = common::process_tree;
using runtime::IoError;

namespace {

// Around every read-modify-write of a registry file.
std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}

constexpr std::chrono::milliseconds kTreePollInterval{200};

IoError file_error(const common::PrivateFileError& error) {
  return IoError{std::error_code(error.error != 0 ? error.error : EIO, std::system_category()),
                 error.to_string()};
}

std::uint64_t registration_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Renames a registry that cannot be read out of the way, under a name no
// other file has ("<name>.corrupt-<ms>[-n]"); the new name, or none.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  const std::string base = path.string() + fmt::format(".corrupt-{}", registration_time_ms());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The registry to update: the file's, or a new one when the file was not a
// registry (moved aside first, with a warning).
std::expected<ProcessRegistry, IoError> load_for_update(const std::filesystem::path& path) {
  auto registry = read_registry_file(path);
  if (registry.has_value() || registry.error().code != invalid_data()) return registry;
  const auto moved = move_aside(path);
  if (!moved.has_value()) return registry;
  common::log_event(
      *logger(), spdlog::level::warn, "Agent process registry unreadable; moved aside and started anew",
      {{"path", path.string()}, {"moved_to", moved->string()}, {"error", registry.error().text}});
  return ProcessRegistry{};
}

bool probe_alive(pid_t target) { return ::kill(target, 0) == 0 || errno != ESRCH; }

tree::ProcessIdentity identity(std::uint32_t pid, std::uint64_t start_time, const std::string& boot) {
  return tree::ProcessIdentity{static_cast<pid_t>(pid), start_time, boot};
}

// The members of process group `group` that belong to the tree of `leader`,
// the process that led it: all of them while the leader still runs; once it
// is gone, those started after it, unless its pid now names another process
// (whose group it may lead since). Only the server's own count (`ours`).
template <class Ours>
std::vector<tree::ProcessIdentity> group_of(std::optional<std::uint32_t> group,
                                            const tree::ProcessIdentity& leader, const Ours& ours) {
  std::vector<tree::ProcessIdentity> out;
  constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();
  if (!group.has_value() || *group <= 1 || *group > kLargestPid) return out;
  const auto id = static_cast<pid_t>(*group);
  const bool leader_runs = tree::still_runs(leader);
  if (!leader_runs) {
    if (const auto now = tree::read_stat(id); now.has_value() && !now->ended()) return out;
  }
  for (const pid_t member : tree::group_members(id)) {
    const auto stat = tree::identity_of(member);
    if (stat && (leader_runs || stat->start_time >= leader.start_time) && ours(*stat)) out.push_back(*stat);
  }
  return out;
}

// What an entry still runs of its tree (see end_recorded_processes). The
// file is writable by a job, so an entry may name any process of the user's:
// only what carries the mark of a run over this data folder and runs below a
// job's reaper of such a run (the rule the record of children has) counts.
std::vector<tree::ProcessIdentity> recorded_roots(const RegisteredAgentProcess& entry,
                                                  const std::string& folder) {
  std::vector<tree::ProcessIdentity> out;
  if (!entry.process_start_time.has_value() || !entry.boot_id.has_value() ||
      *entry.boot_id != tree::boot_id())
    return out;
  const auto ours = [&folder](const tree::ProcessIdentity& p) {
    return common::runs_below_own_reaper(p, folder);
  };
  const auto agent = identity(entry.pid, *entry.process_start_time, *entry.boot_id);
  if (ours(agent)) out.push_back(agent);
  auto members = group_of(entry.process_group_id, agent, ours);
  out.insert(out.end(), members.begin(), members.end());
  for (const auto& d : entry.detached_processes.value_or(std::vector<DetachedProcess>{})) {
    const auto detached = identity(d.pid, d.process_start_time, *entry.boot_id);
    if (ours(detached)) out.push_back(detached);
    members = group_of(d.process_group_id, detached, ours);
    out.insert(out.end(), members.begin(), members.end());
  }
  return out;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd of a process still left of the tree of agent `pid` that has
// exited (ended processes, the agent's zombie among them, do not count), or
// -1 when none is left. The agent's group is looked for below its reaper
// (its parent, which holds its zombie until its group has been ended): a
// job's processes all stay below its reaper. Without one (reaped, or no
// reaper), the group is looked up as the kernel has it: nothing to read
// once it has no process.
int pidfd_of_one_left(std::uint32_t pid, std::optional<std::uint32_t> group,
                      const std::vector<DetachedProcess>& detached, const std::string& boot) {
  constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();
  // Opened first and checked after, so that it names the process checked.
  const auto take = [](pid_t candidate, const auto& fits) {
    common::UniqueFd fd(open_pidfd(candidate));
    if (!fd) return -1;
    const auto stat = tree::read_stat(candidate);
    if (!stat || stat->ended() || !fits(*stat)) return -1;
    return fd.release();
  };
  if (group.has_value() && *group > 1 && *group <= kLargestPid) {
    const auto id = static_cast<pid_t>(*group);
    const auto in_group = [id](const tree::ProcessStat& stat) { return stat.group == id; };
    const auto members = pid > 0 && pid <= kLargestPid
                             ? tree::group_members_below_reaper(static_cast<pid_t>(pid), id)
                             : tree::group_members(id);
    for (const pid_t member : members)
      if (const int fd = take(member, in_group); fd >= 0) return fd;
  } else if (pid > 0 && pid <= kLargestPid) {
    const int fd = take(static_cast<pid_t>(pid), [](const tree::ProcessStat&) { return true; });
    if (fd >= 0) return fd;
  }
  for (const auto& d : detached) {
    const auto fits = [&d](const tree::ProcessStat& stat) { return stat.start_time == d.process_start_time; };
    if (boot.empty() || boot != tree::boot_id()) break;
    if (const int fd = take(static_cast<pid_t>(d.pid), fits); fd >= 0) return fd;
  }
  return -1;
}

asio::awaitable<void> watch_registered_tree(std::filesystem::path root, ExitWatch exit, std::uint32_t pid,
                                            std::optional<std::uint32_t> process_group_id, std::string boot) {
  // While the agent runs: the processes of its tree that leave its group.
  // Each look reads /proc (the tree, and after the exit a scan of every
  // process for the group's members): on the blocking pool, so that twenty
  // agents ending at once hold no thread of the loop.
  std::vector<DetachedProcess> detached;
  bool exited = false;
  while (!exited) {
    exited = co_await exit.wait_within(kTreePollInterval);
    if (exited || !process_group_id.has_value()) continue;
    auto look = [&] { return find_detached_processes(pid, *process_group_id, detached, boot); };
    std::vector<DetachedProcess> found;
    found = co_await common::async::run_blocking(look);
    if (found == detached) continue;
    detached = std::move(found);
    std::expected<void, IoError> recorded;
    recorded = co_await set_detached_processes_off_thread(root, pid, detached);
    if (!recorded.has_value()) {
      common::log_event(
          *logger(), spdlog::level::warn, "Failed to record detached agent processes",
          {{"pid", pid}, {"path", registry_path(root).string()}, {"error", recorded.error().text}});
    }
  }
  // Once it has exited: the watch waits on the kernel's notice of the end
  // of one process still left of its tree (a pidfd), then looks again,
  // until none is left. Each look reads the tree below the agent's reaper
  // (where all of its group stays), not every process of the machine.
  const auto executor = co_await asio::this_coro::executor;
  auto left = [&] { return pidfd_of_one_left(pid, process_group_id, detached, boot); };
  for (;;) {
    int fd = -1;
    fd = co_await common::async::run_blocking(left);
    if (fd < 0) break;
    asio::posix::stream_descriptor ended(executor, fd);
    co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  std::expected<void, IoError> removed;
  removed = co_await unregister_agent_process_off_thread(root, pid);
  if (!removed.has_value()) {
    common::log_event(
        *logger(), spdlog::level::warn, "Failed to unregister exited agent process from runtime registry",
        {{"pid", pid}, {"path", registry_path(root).string()}, {"error", removed.error().text}});
  }
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& root) {
  return root / "runtime" / "agent-process-registry.json";
}

std::error_code invalid_data() { return std::make_error_code(std::errc::bad_message); }

std::expected<ProcessRegistry, IoError> read_registry_file(const std::filesystem::path& path) {
  auto text = common::read_private_file(path, kRegistryFileLimit);
  if (!text.has_value()) {
    if (text.error().not_found()) return ProcessRegistry{};
    if (text.error().kind == common::PrivateFileError::Kind::System && text.error().error == EFBIG) {
      return std::unexpected(IoError{
          invalid_data(), fmt::format("Failed to parse process registry {}: the file is larger than {} bytes",
                                      path.string(), kRegistryFileLimit)});
    }
    return std::unexpected(file_error(text.error()));
  }
  auto registry = common::record::read_text<ProcessRegistry>(*text);
  if (!registry.has_value()) {
    return std::unexpected(IoError{invalid_data(), fmt::format("Failed to parse process registry {}: {}",
                                                               path.string(), registry.error().message)});
  }
  return std::move(*registry);
}

std::expected<void, IoError> write_registry_file(const std::filesystem::path& path,
                                                 const ProcessRegistry& registry) {
  if (path.has_parent_path()) {
    if (auto made = common::create_private_directories(path.parent_path()); !made.has_value())
      return std::unexpected(file_error(made.error()));
  }
  const std::string text = common::json::indent_compact(common::record::write_text(registry));
  if (auto written = common::replace_private_file(path, text); !written.has_value())
    return std::unexpected(file_error(written.error()));
  return {};
}

std::expected<void, IoError> register_agent_process(const std::filesystem::path& root,
                                                    RegisteredAgentProcess entry) {
  const auto path = registry_path(root);
  std::lock_guard lock(registry_lock());
  auto registry = load_for_update(path);
  if (!registry.has_value()) return std::unexpected(std::move(registry.error()));
  std::erase_if(registry->processes, [&](const RegisteredAgentProcess& p) { return p.pid == entry.pid; });
  registry->processes.push_back(std::move(entry));
  return write_registry_file(path, *registry);
}

std::expected<void, IoError> unregister_agent_process(const std::filesystem::path& root, std::uint32_t pid) {
  const auto path = registry_path(root);
  std::lock_guard lock(registry_lock());
  auto registry = load_for_update(path);
  if (!registry.has_value()) return std::unexpected(std::move(registry.error()));
  if (std::erase_if(registry->processes, [&](const RegisteredAgentProcess& p) { return p.pid == pid; }) == 0)
    return {};
  return write_registry_file(path, *registry);
}

std::expected<void, IoError> set_detached_processes(const std::filesystem::path& root, std::uint32_t pid,
                                                    std::vector<DetachedProcess> detached) {
  const auto path = registry_path(root);
  std::lock_guard lock(registry_lock());
  auto registry = load_for_update(path);
  if (!registry.has_value()) return std::unexpected(std::move(registry.error()));
  std::optional<std::vector<DetachedProcess>> value;
  if (!detached.empty()) value = std::move(detached);
  bool changed = false;
  for (auto& p : registry->processes) {
    if (p.pid != pid || p.detached_processes == value) continue;
    p.detached_processes = value;
    changed = true;
  }
  if (!changed) return {};
  return write_registry_file(path, *registry);
}

asio::awaitable<std::expected<void, IoError>> register_agent_process_off_thread(
    std::filesystem::path root, RegisteredAgentProcess entry) {
  auto update = [&root, &entry] { return register_agent_process(root, std::move(entry)); };
  std::expected<void, IoError> result;
  result = co_await common::async::run_blocking(update);
  co_return result;
}

asio::awaitable<std::expected<void, IoError>> unregister_agent_process_off_thread(std::filesystem::path root,
                                                                                  std::uint32_t pid) {
  auto update = [&root, pid] { return unregister_agent_process(root, pid); };
  std::expected<void, IoError> result;
  result = co_await common::async::run_blocking(update);
  co_return result;
}

asio::awaitable<std::expected<void, IoError>> set_detached_processes_off_thread(
    std::filesystem::path root, std::uint32_t pid, std::vector<DetachedProcess> detached) {
  auto update = [&root, pid, &detached] { return set_detached_processes(root, pid, std::move(detached)); };
  std::expected<void, IoError> result;
  result = co_await common::async::run_blocking(update);
  co_return result;
}

std::expected<RecordedProcessesEnded, IoError> end_registered_entries(
    const std::filesystem::path& root, const std::vector<RegisteredAgentProcess>& entries,
    std::chrono::milliseconds limit) {
  RecordedProcessesEnded outcome;
  if (entries.empty()) return outcome;
  // Ended without the lock held (the ends may take up to `limit`): the
  // entries are known by their processes' identities, which no process of
  // this run can share.
  std::vector<std::vector<tree::ProcessIdentity>> roots;
  std::vector<tree::ProcessIdentity> all;
  const std::string folder = common::data_folder_key(root);
  for (const auto& entry : entries) {
    roots.push_back(recorded_roots(entry, folder));
    all.insert(all.end(), roots.back().begin(), roots.back().end());
  }
  const auto left = all.empty() ? std::vector<pid_t>{} : tree::end_trees(all, limit);
  outcome.ended = all.size();
  for (const pid_t pid : left) outcome.left.push_back(static_cast<std::uint32_t>(pid));
  // An entry stays while one of its processes would not end.
  std::vector<const RegisteredAgentProcess*> done;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool running =
        std::any_of(roots[i].begin(), roots[i].end(), [&left](const tree::ProcessIdentity& p) {
          return std::find(left.begin(), left.end(), p.pid) != left.end();
        });
    if (!running) done.push_back(&entries[i]);
  }
  if (done.empty()) return outcome;
  const auto path = registry_path(root);
  std::lock_guard lock(registry_lock());
  auto registry = load_for_update(path);
  if (!registry.has_value()) return std::unexpected(std::move(registry.error()));
  // (Only the very entries ended: one registered since for a pid given
  // again is another agent's.)
  outcome.entries_dropped = std::erase_if(registry->processes, [&done](const RegisteredAgentProcess& p) {
    return std::any_of(done.begin(), done.end(), [&p](const RegisteredAgentProcess* d) {
      return d->pid == p.pid && d->process_start_time == p.process_start_time &&
             d->registered_at_ms == p.registered_at_ms;
    });
  });
  if (outcome.entries_dropped > 0) {
    if (auto written = write_registry_file(path, *registry); !written.has_value())
      return std::unexpected(std::move(written.error()));
  }
  return outcome;
}

std::expected<RecordedProcessesEnded, IoError> end_recorded_processes(const std::filesystem::path& root,
                                                                      std::chrono::milliseconds limit) {
  std::vector<RegisteredAgentProcess> entries;
  {
    std::lock_guard lock(registry_lock());
    // (A missing file reads as empty and is not made.)
    auto registry = load_for_update(registry_path(root));
    if (!registry.has_value()) return std::unexpected(std::move(registry.error()));
    entries = std::move(registry->processes);
  }
  return end_registered_entries(root, entries, limit);
}

std::string command_preview(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  out.push_back(' ');
  const auto masked = db::mask_args(args);
  for (std::size_t i = 0; i < masked.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += masked[i];
  }
  return out;
}

asio::awaitable<std::expected<void, AgentError>> register_session_process(
    std::filesystem::path root, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    common::AgentType agent_type, std::optional<std::string> backend, std::optional<CommandSpec> command,
    common::async::TaskGroup& watches) {
  RegisteredAgentProcess entry;
  entry.pid = process->pid();
  entry.process_group_id = process->process_group();
  entry.conversation_id = std::move(conversation_id);
  entry.agent_type = std::string(common::to_string(agent_type));
  entry.backend = std::move(backend);
  if (command.has_value()) entry.command_preview = command_preview(command->command, command->args);
  entry.registered_at_ms = registration_time_ms();
  // (Read before the exit watcher can reap the child: a child that has
  // already ended is still there, as a zombie, until then.)
  if (const auto started = tree::read_stat(static_cast<pid_t>(entry.pid)); started.has_value()) {
    entry.process_start_time = started->start_time;
    if (!tree::boot_id().empty()) entry.boot_id = tree::boot_id();
  }
  const std::uint32_t pid = entry.pid;
  const auto process_group_id = entry.process_group_id;
  std::string boot = entry.boot_id.value_or("");
  std::expected<void, IoError> registered;
  registered = co_await register_agent_process_off_thread(root, std::move(entry));
  if (!registered.has_value()) {
    co_return std::unexpected(AgentError::internal(fmt::format(
        "Failed to register agent process {} in runtime registry: {}", pid, registered.error().text)));
  }
  // The watch keeps only the exit status, not the process: releasing the
  // process still stops it.
  watches.spawn(
      watch_registered_tree(std::move(root), process->exit_watch(), pid, process_group_id, std::move(boot)),
      "agent-registry-watch");
  co_return std::expected<void, AgentError>{};
}

bool is_registered_process_tree_alive(std::uint32_t pid, std::optional<std::uint32_t> process_group_id) {
  constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();
  // An ended leader not reaped yet (its handle keeps it so until the group
  // has been killed) answers the probe, but runs nothing.
  const auto ended = [](pid_t id) {
    const auto stat = tree::read_stat(id);
    return stat.has_value() && stat->ended();
  };
  if (process_group_id.has_value() && *process_group_id > 1 && *process_group_id <= kLargestPid) {
    const auto group = static_cast<pid_t>(*process_group_id);
    if (probe_alive(-group) && (!ended(group) || !tree::group_members(group).empty())) return true;
  }
  if (pid == 0 || pid > kLargestPid) return false;
  return probe_alive(static_cast<pid_t>(pid)) && !ended(static_cast<pid_t>(pid));
}

std::vector<DetachedProcess> find_detached_processes(std::uint32_t pid, std::uint32_t group,
                                                     const std::vector<DetachedProcess>& known,
                                                     const std::string& boot_id) {
  std::vector<DetachedProcess> out;
  for (const auto& d : known) {
    if (tree::still_runs(identity(d.pid, d.process_start_time, boot_id))) out.push_back(d);
  }
  const auto listed = [&out](pid_t candidate) {
    return std::any_of(out.begin(), out.end(), [candidate](const DetachedProcess& d) {
      return d.pid == static_cast<std::uint32_t>(candidate);
    });
  };
  for (const pid_t below : tree::descendants_of(static_cast<pid_t>(pid))) {
    if (out.size() >= kDetachedProcessLimit) break;
    const auto stat = tree::read_stat(below);
    if (!stat || stat->ended() || static_cast<std::uint32_t>(stat->group) == group || listed(below)) continue;
    // Only the one that left: the rest of its new group is found by the group.
    const auto parent = tree::read_stat(stat->parent);
    if (parent && parent->group == stat->group) continue;
    out.push_back(DetachedProcess{static_cast<std::uint32_t>(below), static_cast<std::uint32_t>(stat->group),
                                  stat->start_time});
  }
  std::sort(out.begin(), out.end(),
            [](const DetachedProcess& a, const DetachedProcess& b) { return a.pid < b.pid; });
  return out;
}

namespace testing_seam {
std::unique_lock<std::mutex> hold_registry_lock() { return std::unique_lock(registry_lock()); }
}  // namespace testing_seam

}  // namespace mirbex::ai_agent::process_registry
