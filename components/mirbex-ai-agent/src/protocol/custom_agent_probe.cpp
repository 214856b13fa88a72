#include "mirbex/ai_agent/protocol/custom_agent_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <mutex>

#include "log.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace mirbex::ai_agent::protocol {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kStderrKeep = 8192;

// What the stderr reader of a probe process shares with it.
struct StderrBuffer {
  std::mutex mutex;
  std::string text;
  common::async::Event ended;
};

asio::awaitable<void> read_stderr(std::shared_ptr<StderrBuffer> buffer, ProbeProcess::Pipe pipe) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::lock_guard lock(buffer->mutex);
      buffer->text.append(chunk.data(), n);
      if (buffer->text.size() > kStderrKeep) {
        const auto keep = common::text::utf8_suffix(buffer->text, kStderrKeep);
        buffer->text = std::string(keep);
      }
    }
    if (ec) break;
  }
  buffer->ended.set();
}

class SpawnedProbeProcess final : public ProbeProcess {
 public:
  SpawnedProbeProcess(const asio::any_io_executor& executor, runtime::spawn::Child child)
      : child_(std::move(child)), stderr_(std::make_shared<StderrBuffer>()), tasks_(executor, "acp-probe") {
    if (auto* pipe = child_.stderr_pipe()) {
      tasks_.spawn(read_stderr(stderr_, std::move(*pipe)), "acp-probe-stderr");
    } else {
      stderr_->ended.set();
    }
  }

  asio::awaitable<std::optional<std::pair<Pipe, Pipe>>> take_stdio() override {
    auto* in = child_.stdin_pipe();
    auto* out = child_.stdout_pipe();
    if (in == nullptr || out == nullptr || !in->is_open() || !out->is_open()) co_return std::nullopt;
    co_return std::make_pair(std::move(*in), std::move(*out));
  }

  asio::awaitable<std::optional<std::string>> wait_for_exit() override {
    common::ChildExit exit;
    exit = co_await child_.wait();
    exited_ = true;
    if (exit.exit_status.has_value()) co_return fmt::format("exit code {}", *exit.exit_status);
    if (exit.signal.has_value()) co_return fmt::format("signal {}", *exit.signal);
    co_return std::nullopt;
  }

  asio::awaitable<std::string> take_stderr() override {
    // Once the process has gone, what it wrote last is read to its end.
    if (exited_) co_await stderr_->ended.wait();
    std::lock_guard lock(stderr_->mutex);
    co_return std::exchange(stderr_->text, std::string());
  }

 private:
  runtime::spawn::Child child_;
  std::shared_ptr<StderrBuffer> stderr_;
  common::async::TaskGroup tasks_;
  bool exited_ = false;
};

asio::awaitable<std::expected<std::unique_ptr<ProbeProcess>, std::string>> spawn_probe(
    CommandSpec spec, std::string cache_folder) {
  auto builder =
      runtime::spawn::Builder::from_resolved(runtime::ResolvedCommand{spec.command, spec.args, spec.env});
  builder.env("BUN_INSTALL_CACHE_DIR", (std::filesystem::path(cache_folder) / "bun-cache").string());
  builder.env("BUN_TMPDIR", (std::filesystem::path(cache_folder) / "bun-tmp").string());
  if (spec.cwd.has_value()) builder.current_dir(*spec.cwd);
  builder.stdin_mode(runtime::spawn::Stdio::Pipe)
      .stdout_mode(runtime::spawn::Stdio::Pipe)
      .stderr_mode(runtime::spawn::Stdio::Pipe);
  const auto executor = co_await asio::this_coro::executor;
  auto child = builder.spawn(executor);
  if (!child.has_value()) co_return std::unexpected(child.error().message());
  co_return std::make_unique<SpawnedProbeProcess>(executor, std::move(*child));
}

// The race between the handshake and the process's exit; the handshake is
// looked at first.
struct Race {
  std::optional<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connected;
  std::optional<std::optional<std::string>> exited;
};

asio::awaitable<void> connect_step(std::shared_ptr<Race> race, ProbeProcess::Pipe in, ProbeProcess::Pipe out,
                                   EventSender events, PermissionSender permissions,
                                   NotificationSender notifications) {
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> result = std::unexpected(AcpError::not_connected());
  result = co_await AcpProtocol::connect(std::move(in), std::move(out), std::move(events),
                                         std::move(permissions), std::move(notifications));
  race->connected = std::move(result);
}

asio::awaitable<void> exit_step(std::shared_ptr<Race> race, ProbeProcess* process) {
  std::optional<std::string> status;
  status = co_await process->wait_for_exit();
  race->exited = std::move(status);
}

asio::awaitable<std::string> exited_message(ProbeProcess& process, const std::optional<std::string>& status) {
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
                                     std::string cache_folder, std::map<std::string, std::string> env,
                                     ProbeSpawner spawner) {
  CommandSpec spec;
  spec.command = resolved.program;
  spec.args = resolved.args;
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  for (auto& [name, value] : env) spec.env.emplace_back(name, value);
  spec.env.insert(spec.env.end(), resolved.env.begin(), resolved.env.end());
  std::error_code ignored;
  spec.cwd = std::filesystem::temp_directory_path(ignored).string();

  std::expected<std::unique_ptr<ProbeProcess>, std::string> spawned = std::unexpected(std::string());
  spawned = co_await spawner(std::move(spec), std::move(cache_folder));
  if (!spawned.has_value()) {
    *failure = "spawn failed: " + spawned.error();
    co_return;
  }
  auto& process = **spawned;
  std::optional<std::pair<ProbeProcess::Pipe, ProbeProcess::Pipe>> stdio;
  stdio = co_await process.take_stdio();
  if (!stdio.has_value()) {
    *failure = "stdio not available after spawn_for_sdk";
    co_return;
  }
  EventSender events(16);
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(4);
  auto [notification_tx, notification_rx] = Channel<Json>::make(4);

  auto race = std::make_shared<Race>();
  auto connecting = connect_step(race, std::move(stdio->first), std::move(stdio->second), events,
                                 std::move(permission_tx), std::move(notification_tx));
  auto exiting = exit_step(race, &process);
  co_await (std::move(connecting) || std::move(exiting));

  if (race->connected.has_value()) {
    if (race->connected->has_value()) co_return;  // dropping the protocol ends the connection
    const AcpError& error = race->connected->error();
    // An agent that closed its output before answering is on its way out:
    // report how it ended.
    if (error.kind == AcpError::Kind::AgentInternal &&
        error.message.starts_with("response to `initialize` never received")) {
      std::optional<std::string> status;
      status = co_await process.wait_for_exit();
      std::string message;
      message = co_await exited_message(process, status);
      *failure = std::move(message);
      co_return;
    }
    *failure = "ACP initialize failed: " + error.to_string();
    co_return;
  }
  std::string message;
  message = co_await exited_message(process, race->exited.value_or(std::nullopt));
  *failure = std::move(message);
}

}  // namespace

ProbeSpawner default_probe_spawner() { return &spawn_probe; }

std::string CustomAgentProbeError::to_string() const {
  return (kind == Kind::CliNotFound ? "cli_not_found: " : "acp_init_failed: ") + message;
}

asio::awaitable<std::expected<void, CustomAgentProbeError>> try_connect_custom_agent(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string cache_folder, const runtime::node_runtime::NodeRuntimeProgressReporter* reporter,
    ProbeSpawner spawner, std::chrono::milliseconds limit) {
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
  auto initializing = acp_initialize(failure, std::move(*resolved), std::move(args), std::move(cache_folder),
                                     std::move(env), std::move(spawner));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  std::variant<std::monostate, std::monostate> done;
  done = co_await (std::move(initializing) || std::move(expiry));
  if (done.index() == 1) {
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

std::optional<std::string> probe_command(const api_types::agent_discovery::AgentMetadata& agent) {
  if (!agent.command.has_value()) return std::nullopt;
  auto path = runtime::resolver::resolve_command_path(*agent.command);
  if (!path.has_value()) return std::nullopt;
  return common::text::utf8_lossy(*path);
}

}  // namespace mirbex::ai_agent::protocol
