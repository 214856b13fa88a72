#include "mirbex/ai_agent/manager/process_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace mirbex::ai_agent::process_registry {

MIRBEX_RECORD(RegisteredAgentProcess, MIRBEX_FIELD(pid), MIRBEX_FIELD(process_group_id).omit_when_none(),
              MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(agent_type), MIRBEX_FIELD(backend).omit_when_none(),
              MIRBEX_FIELD(command_preview).omit_when_none(), MIRBEX_FIELD(registered_at_ms));
MIRBEX_RECORD(ProcessRegistry, MIRBEX_FIELD(version), MIRBEX_FIELD(processes));

namespace asio = boost::asio;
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

asio::awaitable<void> watch_registered_tree(std::filesystem::path root, ExitWatch exit, std::uint32_t pid,
                                            std::optional<std::uint32_t> process_group_id) {
  std::optional<ExitStatus> ignored;
  ignored = co_await exit.wait();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (is_registered_process_tree_alive(pid, process_group_id)) {
    timer.expires_after(kTreePollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (auto removed = unregister_agent_process(root, pid); !removed.has_value()) {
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
    common::AgentType agent_type, std::optional<std::string> backend, std::optional<CommandSpec> command) {
  RegisteredAgentProcess entry;
  entry.pid = process->pid();
  entry.process_group_id = process->process_group();
  entry.conversation_id = std::move(conversation_id);
  entry.agent_type = std::string(common::to_string(agent_type));
  entry.backend = std::move(backend);
  if (command.has_value()) entry.command_preview = command_preview(command->command, command->args);
  entry.registered_at_ms = registration_time_ms();
  const std::uint32_t pid = entry.pid;
  const auto process_group_id = entry.process_group_id;
  if (auto registered = register_agent_process(root, std::move(entry)); !registered.has_value()) {
    co_return std::unexpected(AgentError::internal(fmt::format(
        "Failed to register agent process {} in runtime registry: {}", pid, registered.error().text)));
  }
  // The watch keeps only the exit status, not the process: releasing the
  // process still stops it.
  const auto executor = co_await asio::this_coro::executor;
  common::async::spawn(executor,
                       watch_registered_tree(std::move(root), process->exit_watch(), pid, process_group_id),
                       "agent-registry-watch");
  co_return std::expected<void, AgentError>{};
}

bool is_registered_process_tree_alive(std::uint32_t pid, std::optional<std::uint32_t> process_group_id) {
  constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();
  if (process_group_id.has_value() && *process_group_id > 1 && *process_group_id <= kLargestPid) {
    if (probe_alive(-static_cast<pid_t>(*process_group_id))) return true;
  }
  if (pid == 0 || pid > kLargestPid) return false;
  return probe_alive(static_cast<pid_t>(pid));
}

}  // namespace mirbex::ai_agent::process_registry
