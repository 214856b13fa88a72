/*
 * Tests a custom agent command by resolving its program, starting it and running the ACP
 * handshake, then reports success or a message. try_connect_custom_agent resolves the command and
 * runs acp_initialize under a time limit; that step spawns the process and races the handshake
 * against its exit. Results travel through shared slots: Race holds what the handshake gave, and
 * `failure` holds the message, where an empty slot after finishing in time means success. The
 * agent is kept only for the test.
 */
#include "mirbex/ai_agent/protocol/custom_agent_probe.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace mirbex::ai_agent::protocol {

namespace asio = boost::asio;

namespace {

using ai_agent::CliAgentProcess;
using ai_agent::CommandSpec;
using Pipe = CliAgentProcess::Pipe;

// How long an exited agent's last standard error is waited for (a helper it
// left behind may hold the pipe open).
constexpr std::chrono::milliseconds kStderrDrainLimit{500};

// The handshake, raced against the process's exit.
struct Race {
  // Empty until the handshake has given an answer, which sets "no answer yet" apart from an answer
  // that is an error.
  std::optional<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connected;
};

// The slot is shared and the other parameters are taken by value, so they live in the coroutine
// for as long as it runs and do not depend on the caller's locals.
asio::awaitable<void> connect_step(std::shared_ptr<Race> race, Pipe in, Pipe out, EventSender events,
                                   PermissionSender permissions, NotificationSender notifications) {
  // A placeholder that gives the variable a value; the awaited result replaces it before it is
  // read.
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> result = std::unexpected(AcpError::not_connected());
  result = co_await AcpProtocol::connect(std::move(in), std::move(out), std::move(events),
                                         std::move(permissions), std::move(notifications));
  race->connected = std::move(result);
}

// The exit status as text, or none when unknown.
asio::awaitable<std::optional<std::string>> exit_text(CliAgentProcess& process) {
  std::optional<ai_agent::ExitStatus> status;
  status = co_await process.wait_for_exit();
  if (!status.has_value()) co_return std::nullopt;
  co_return ai_agent::exit_status_text(*status);
}

// With no status and blank standard error the result is "CLI exited before ACP initialize
// completed (status=unknown)"; otherwise the trimmed error output follows after a colon.
asio::awaitable<std::string> exited_message(CliAgentProcess& process,
                                            const std::optional<std::string>& status) {
  // What the agent wrote before it exited is read to its end first.
  co_await process.wait_stderr_end(kStderrDrainLimit);
  std::string err;
  err = co_await process.take_stderr();
  const auto trimmed = common::trim_white_space(err);
  const std::string status_text = status.value_or("unknown");
  if (trimmed.empty())
    co_return fmt::format("CLI exited before ACP initialize completed (status={})", status_text);
  co_return fmt::format("CLI exited before ACP initialize completed (status={}): {}", status_text, trimmed);
}

// Empty on success, else the message.
asio::awaitable<void> acp_initialize(std::shared_ptr<std::optional<std::string>> failure,
                                     runtime::ResolvedCommand resolved, std::vector<std::string> args,
                                     std::string cache_folder, std::map<std::string, std::string> env) {
  CommandSpec spec;
  spec.command = resolved.program;
  spec.args = resolved.args;
  // The resolver's arguments must stay in front of the caller's: resolved {"a"} with args {"b"}
  // starts the program with a, then b.
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  for (auto& [name, value] : env) spec.env.emplace_back(name, value);
  // Appended after the caller's variables, so a name found in both is listed twice, with the
  // resolver's entry last.
  spec.env.insert(spec.env.end(), resolved.env.begin(), resolved.env.end());
  std::error_code ignored;
  // The overload with an error code does not throw; on failure the path, and with it cwd, is
  // empty.
  spec.cwd = std::filesystem::temp_directory_path(ignored).string();

  std::expected<std::shared_ptr<CliAgentProcess>, ai_agent::AgentError> spawned =
      std::unexpected(ai_agent::AgentError::internal(""));
  spawned = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(cache_folder));
  if (!spawned.has_value()) {
    *failure = "spawn failed: " + spawned.error().to_string();
    co_return;
  }
  // Released when the test ends, which kills what is left of the agent.
  const std::shared_ptr<CliAgentProcess> held = std::move(*spawned);
  auto& process = *held;
  std::optional<std::pair<Pipe, Pipe>> stdio;
  stdio = co_await process.take_stdio();
  if (!stdio.has_value()) {
    *failure = "stdio not available after spawn_for_sdk";
    co_return;
  }
  // The test needs only the handshake, so nothing is read from these channels. The receivers are
  // still held as locals, which keeps them alive until the test ends.
  EventSender events(16);
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(4);
  auto [notification_tx, notification_rx] = Channel<Json>::make(4);

  auto race = std::make_shared<Race>();
  auto connecting = connect_step(race, std::move(stdio->first), std::move(stdio->second), events,
                                 std::move(permission_tx), std::move(notification_tx));
  bool handshake_ended = false;
  handshake_ended = co_await process.exit_watch().unless_exited(std::move(connecting));

  // The first condition says that the handshake won the race, the second that it stored a result.
  // If either fails, the code after this block reports the process's exit.
  if (handshake_ended && race->connected.has_value()) {
    if (race->connected->has_value()) co_return;  // dropping the protocol ends the connection
    // The kind alone does not suffice, since AcpError::from_sdk also gives AgentInternal to an
    // ordinary error reply. The start of the message tells them apart, so this text must stay in
    // step with the place that makes it.
    const AcpError& error = race->connected->error();
    // An agent that closed its output before answering is on its way out:
    // report how it ended.
    if (error.kind == AcpError::Kind::AgentInternal &&
        error.message.starts_with("response to `initialize` never received")) {
      // An agent that closes its output but keeps running is waited for here until the caller's
      // `limit` ends the test, which then reports the timeout.
      std::optional<std::string> status;
      status = co_await exit_text(process);
      std::string message;
      message = co_await exited_message(process, status);
      *failure = std::move(message);
      co_return;
    }
    *failure = "ACP initialize failed: " + error.to_string();
    co_return;
  }
  std::optional<std::string> status;
  status = co_await exit_text(process);
  std::string message;
  message = co_await exited_message(process, status);
  *failure = std::move(message);
}

}  // namespace

std::string CustomAgentProbeError::to_string() const {
  return (kind == Kind::CliNotFound ? "cli_not_found: " : "acp_init_failed: ") + message;
}

// `limit` covers only the spawn and the handshake: its clock starts after the command is resolved.
// `reporter` is a plain pointer and must stay valid until resolving is done.
asio::awaitable<std::expected<void, CustomAgentProbeError>> try_connect_custom_agent(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string cache_folder, const runtime::node_runtime::NodeRuntimeProgressReporter* reporter,
    std::chrono::milliseconds limit) {
  // Only the first word is resolved: "  npx -y tool" has its first character at 2 and the next
  // space at 5, which gives "npx", and the rest is not passed on. Arguments belong in `args`. A
  // blank command goes to the resolver unchanged.
  std::string program = command;
  const auto first = command.find_first_not_of(" \t\n\r\f\v");
  if (first != std::string::npos) {
    const auto end = command.find_first_of(" \t\n\r\f\v", first);
    program = command.substr(first, end == std::string::npos ? std::string::npos : end - first);
  }
  std::expected<runtime::ResolvedCommand, runtime::node_runtime::NodeRuntimeError> resolved =
      std::unexpected(runtime::node_runtime::NodeRuntimeError{});
  resolved = co_await runtime::node_runtime::ensure_runtime_command_with_reporter(program, reporter);
  if (!resolved.has_value()) {
    co_return std::unexpected(
        CustomAgentProbeError{CustomAgentProbeError::Kind::CliNotFound, resolved.error().display()});
  }
  common::log_event(*logger(), spdlog::level::debug, "probe step 1 ok", {{"program", resolved->program}});

  auto failure = std::make_shared<std::optional<std::string>>();
  auto initializing =
      acp_initialize(failure, std::move(*resolved), std::move(args), std::move(cache_folder), std::move(env));
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, limit, std::move(initializing));
  // Tested before `failure`, because a test cut short may have left that slot empty, which would
  // read as success. The message counts whole seconds, so a limit of 1500 ms is shown as 1s.
  if (!in_time) {
    co_return std::unexpected(
        CustomAgentProbeError{CustomAgentProbeError::Kind::AcpInitFailed,
                              fmt::format("ACP initialize did not complete within {}s",
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
  }
  if (failure->has_value()) {
    co_return std::unexpected(CustomAgentProbeError{CustomAgentProbeError::Kind::AcpInitFailed, **failure});
  }
  co_return std::expected<void, CustomAgentProbeError>{};
}

// None when the agent has no command or the command cannot be resolved. The conversion to UTF-8 is
// lossy, so for a path with other bytes the text can differ from the real path.
std::optional<std::string> probe_command(const api_types::agent_discovery::AgentMetadata& agent) {
  if (!agent.command.has_value()) return std::nullopt;
  auto path = runtime::resolver::resolve_command_path(*agent.command);
  if (!path.has_value()) return std::nullopt;
  return common::text::utf8_lossy(*path);
}

}  // namespace mirbex::ai_agent::protocol
