// The launch of an agent child: command, environment layers, working folder,
// pipes and the two background tasks.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/agent_env.hpp"
#include "mirbex/runtime/spawn.hpp"
#include "process_state.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

std::vector<std::pair<std::string, std::string>> CliAgentProcess::agent_spawn_env(
    const std::filesystem::path& data_dir) {
  return {
      {"BUN_INSTALL_CACHE_DIR", common::text::utf8_lossy((data_dir / "bun-cache").native())},
      {"BUN_TMPDIR", common::text::utf8_lossy((data_dir / "bun-tmp").native())},
  };
}

std::string CliAgentProcess::sdk_spawn_preview(const CommandSpec& spec) {
  std::string names = "[";
  for (std::size_t i = 0; i < spec.env.size(); ++i) {
    if (i > 0) names += ", ";
    names += protocol::debug_quote(spec.env[i].first);
  }
  names += "]";
  return fmt::format("program={} args={} explicit_env_keys={} explicit_env_key_names={} cwd={}", spec.command,
                     spec.args.size(), spec.env.size(), names, spec.cwd.value_or("<inherit>"));
}

std::expected<std::filesystem::path, AgentError> prepare_command_cwd(const std::string& cwd) {
  if (common::trim_white_space(cwd).empty())
    return std::unexpected(AgentError::bad_request("Workspace directory is empty"));
  std::error_code ec;
  const std::filesystem::path path(cwd);
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(AgentError::workspace_path_runtime_unavailable(cwd));
  }
  return path;
}

asio::awaitable<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>> CliAgentProcess::spawn_for_sdk(
    CommandSpec spec, std::filesystem::path data_dir) {
  // A bare name is resolved on the search path; a path is used as it is.
  runtime::spawn::Builder builder(spec.command);

  runtime::agent_env::EnvList server_env;
  server_env = co_await runtime::agent_env::server_environment();
  runtime::agent_env::EnvList shell_env;
  shell_env = co_await runtime::agent_env::full_shell_env();
  const auto agent_env = runtime::agent_env::build_agent_process_env(server_env, shell_env);

  builder.args(spec.args);
  builder.env_clear();
  builder.envs(agent_env);
  builder.envs(agent_spawn_env(data_dir));
  builder.envs(spec.env);
  builder.stdin_mode(runtime::spawn::Stdio::Pipe)
      .stdout_mode(runtime::spawn::Stdio::Pipe)
      .stderr_mode(runtime::spawn::Stdio::Pipe);
  if (spec.cwd.has_value()) {
    auto folder = prepare_command_cwd(*spec.cwd);
    if (!folder.has_value()) co_return std::unexpected(std::move(folder.error()));
    builder.current_dir(folder->string());
  }

  const std::string preview = sdk_spawn_preview(spec);
  common::log_event(*logger(), spdlog::level::info, "Spawning CLI process (SDK mode)",
                    {{"command", preview}});

  const auto executor = co_await asio::this_coro::executor;
  auto spawned = builder.spawn(executor);
  if (!spawned.has_value()) {
    const std::string error = spawned.error().message();
    common::log_event(*logger(), spdlog::level::err, "Failed to spawn CLI process",
                      {{"command", preview}, {"error", error}});
    co_return std::unexpected(
        AgentError::internal(fmt::format("Failed to spawn CLI process '{}': {}", preview, error)));
  }
  // From here on, returning early drops the child handle, which kills the
  // child's process group.
  common::ChildProcess child = std::move(*spawned);
  if (child.pid() <= 0) {
    common::log_event(*logger(), spdlog::level::err, "Failed to obtain PID from spawned process",
                      {{"command", preview}});
    co_return std::unexpected(AgentError::internal("Failed to obtain PID from spawned process"));
  }
  const auto pid = static_cast<std::uint32_t>(child.pid());
  common::log_event(*logger(), spdlog::level::info, "CLI process spawned (SDK mode)",
                    {{"pid", pid}, {"command", preview}});

  struct Slot {
    Pipe* pipe;
    const char* failure;
  };
  const Slot slots[] = {{child.stdout_pipe(), "Failed to capture stdout from child process"},
                        {child.stderr_pipe(), "Failed to capture stderr from child process"},
                        {child.stdin_pipe(), "Failed to capture stdin for child process"}};
  for (const auto& slot : slots) {
    if (slot.pipe == nullptr || !slot.pipe->is_open()) {
      common::log_event(*logger(), spdlog::level::err, slot.failure, {{"pid", pid}});
      co_return std::unexpected(AgentError::internal(slot.failure));
    }
  }
  Pipe stdout_pipe = std::move(*child.stdout_pipe());
  Pipe stderr_pipe = std::move(*child.stderr_pipe());
  Pipe stdin_pipe = std::move(*child.stdin_pipe());

  auto state = std::make_shared<ProcessState>();
  state->program = child.pidfd();
  auto stderr_reader =
      common::async::spawn(executor, read_stderr(std::move(stderr_pipe), pid, state), "cli-agent-stderr");
  auto exit_watcher =
      common::async::spawn(executor, watch_exit(std::move(child), pid, state), "cli-agent-exit");
  co_return std::shared_ptr<CliAgentProcess>(
      new CliAgentProcess(pid, std::move(stdin_pipe), std::move(stdout_pipe), std::move(state),
                          std::move(stderr_reader), std::move(exit_watcher)));
}

}  // namespace mirbex::ai_agent
