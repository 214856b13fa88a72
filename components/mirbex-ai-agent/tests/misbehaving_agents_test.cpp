// Agents that misbehave, started as the agent layer starts them
// (CliAgentProcess, the handshake raced against the agent's exit) and
// stopped as it stops them: each ends the way it should, and nothing of the
// agent's process group is left afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp_test_support.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "process_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::protocol;
using namespace boost::asio::experimental::awaitable_operators;
using mirbex::ai_agent::testing::fake_agent_script;
using mirbex::ai_agent::testing::group_emptied;
using mirbex::ai_agent::testing::run_within;
using mirbex::ai_agent::testing::start_agent;
namespace asio = boost::asio;
using std::chrono::milliseconds;

class IgnoreSigpipeWithAgents : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipeWithAgents = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipeWithAgents);

struct Handshake {
  std::optional<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connected;
  bool exited = false;
};

asio::awaitable<void> connect_into(std::shared_ptr<Handshake> out, CliAgentProcess::Pipe in,
                                   CliAgentProcess::Pipe from, EventSender events,
                                   PermissionSender permissions, NotificationSender notifications,
                                   milliseconds limit) {
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> result = std::unexpected(AcpError::not_connected());
  result = co_await AcpProtocol::connect(std::move(in), std::move(from), std::move(events),
                                         std::move(permissions), std::move(notifications), limit);
  out->connected = std::move(result);
}

asio::awaitable<void> exit_into(std::shared_ptr<Handshake> out, std::shared_ptr<CliAgentProcess> process) {
  std::optional<ExitStatus> status;
  status = co_await process->wait_for_exit();
  out->exited = true;
}

struct Run {
  std::string outcome;  // how the agent ended up
  bool group_empty = false;
};

// Starts the scripted agent in `mode`, connects, runs one turn when it can,
// then stops it (or, when it never came up, releases it as a failed start
// does) and looks at its process group.
asio::awaitable<Run> run_agent(std::string mode, milliseconds init_limit) {
  auto spec = CommandSpec{"python3", {fake_agent_script(), mode}, {}, std::nullopt};
  std::filesystem::path data_dir = "/tmp";
  std::optional<mirbex::ai_agent::testing::StartedAgent> started;
  started = co_await start_agent(std::move(spec), std::move(data_dir));
  std::shared_ptr<CliAgentProcess> process = std::move(started->process);
  const auto pgid = static_cast<pid_t>(process->pid());
  EventSender events(64);
  auto subscriber = events.subscribe();
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(4);
  auto [notification_tx, notification_rx] = Channel<Json>::make(64);
  auto handshake = std::make_shared<Handshake>();
  auto connecting = connect_into(handshake, std::move(started->stdin_pipe), std::move(started->stdout_pipe),
                                 events, std::move(permission_tx), std::move(notification_tx), init_limit);
  auto exiting = exit_into(handshake, process);
  co_await (std::move(connecting) || std::move(exiting));

  Run run;
  if (!handshake->connected.has_value() || !handshake->connected->has_value()) {
    // An agent that closed its output before answering is on its way out:
    // how it ended tells more than the handshake.
    const bool closed_output = handshake->connected.has_value() &&
                               handshake->connected->error().message.starts_with(
                                   "response to `initialize` never received: the agent closed its output");
    if (handshake->connected.has_value() && !closed_output) {
      run.outcome = "handshake failed: " + handshake->connected->error().to_string();
    } else {
      std::optional<ExitStatus> status;
      status = co_await process->wait_for_exit();
      co_await process->wait_stderr_end(std::chrono::seconds(60));
      std::string tail;
      tail = co_await process->peek_stderr_tail(32);
      run.outcome = "exited (" + exit_status_text(status.value_or(ExitStatus{})) + "): " + tail;
    }
    process.reset();  // a failed start releases the agent
    run.group_empty = co_await group_emptied(pgid, std::chrono::seconds(60));
    co_return run;
  }

  auto protocol = std::move(**handshake->connected);
  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  reply = co_await protocol->new_session(new_request);
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  reply = co_await protocol->prompt(prompt);
  run.outcome = reply.has_value() ? "turn ended:" : "turn failed: " + reply.error().to_string();
  while (auto got = subscriber.try_recv()) {
    if (got->has_value() && (*got)->to_json().at("type") == "content")
      run.outcome += " " + (*got)->to_json().at("data").at("content").get<std::string>();
  }
  // The stop of a connected agent: the connection goes (closing the agent's
  // input), then the process.
  protocol.reset();
  std::expected<void, AgentError> stopped;
  stopped = co_await process->kill(milliseconds(500));
  if (!stopped.has_value()) run.outcome += "; stop failed: " + stopped.error().to_string();
  run.group_empty = co_await group_emptied(pgid, std::chrono::seconds(60));
  co_return run;
}

TEST(MisbehavingAgents, EachEndsAndLeavesNoProcess) {
  struct Case {
    std::string mode;
    milliseconds init_limit;
    std::string outcome;
    std::string logged;  // a line the agent layer logs on the way
  };
  const std::vector<Case> cases = {
      // Never answers initialize: the handshake's limit ends it.
      {"silent", milliseconds(1500), "handshake failed: Initialize handshake timed out after 1s", ""},
      // Exits at once: its status and what it said, not a handshake error.
      {"exit_stderr", kInitTimeout, "exited (exit code 3): fatal: bad config", "CLI process stderr"},
      // A line that is not JSON is skipped; the agent still comes up.
      {"garbage_init", kInitTimeout, "turn ended: hello  world fs=null", "Debugger listening"},
      // A file-system request is refused with "method not found" and the
      // turn goes on.
      {"normal", kInitTimeout,
       R"(turn ended: hello  world fs={"code": -32601, "message": "Method not found"})", ""},
      // Ignores the end of its input and leaves a helper behind: killed with
      // its whole group after the grace.
      {"stubborn", kInitTimeout, "turn ended: hello  world fs=null", "Grace period expired, sending SIGKILL"},
  };
  for (const auto& c : cases) {
    common::testing::LogCapture log({"mirbex_ai_agent", "mirbex_ai_agent::protocol::acp"},
                                    spdlog::level::debug);
    const auto run = run_within(run_agent(c.mode, c.init_limit), std::chrono::seconds(60));
    EXPECT_EQ(run.outcome, c.outcome) << c.mode;
    EXPECT_TRUE(run.group_empty) << c.mode;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.mode;
    }
  }
}

}  // namespace

namespace {

asio::awaitable<void> prompt_in_background(std::shared_ptr<AcpProtocol> protocol, Json prompt) {
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  reply = co_await protocol->prompt(prompt);
}

// An agent floods its output while its permission question is open: what
// has been read and not yet handled stays within kAcpQueueByteLimit, so its
// output is held up long before the 256 messages of the count limit.
asio::awaitable<std::string> flood_while_asking() {
  auto spec = CommandSpec{"python3", {fake_agent_script(), "flood"}, {}, std::nullopt};
  std::filesystem::path data_dir = "/tmp";
  std::optional<mirbex::ai_agent::testing::StartedAgent> started;
  started = co_await start_agent(std::move(spec), std::move(data_dir));
  std::shared_ptr<CliAgentProcess> process = std::move(started->process);
  EventSender events(16);
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(4);
  // Room for every update, so that only the open question holds the
  // dispatcher up.
  auto [notification_tx, notification_rx] = Channel<Json>::make(64);
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> connected =
      std::unexpected(AcpError::not_connected());
  connected = co_await AcpProtocol::connect(std::move(started->stdin_pipe), std::move(started->stdout_pipe),
                                            events, std::move(permission_tx), std::move(notification_tx));
  if (!connected.has_value()) throw std::runtime_error(connected.error().to_string());
  std::shared_ptr<AcpProtocol> protocol = std::move(*connected);
  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  reply = co_await protocol->new_session(new_request);

  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  const auto executor = co_await asio::this_coro::executor;
  auto turn =
      common::async::spawn(executor, prompt_in_background(protocol, std::move(prompt)), "flood-prompt");
  std::optional<PermissionRequest> question;  // held, never answered, while the agent floods
  question = co_await permission_rx.recv();
  std::optional<ExitStatus> status;
  status = co_await process->wait_for_exit();
  co_await process->wait_stderr_end(std::chrono::seconds(60));
  std::string tail;
  tail = co_await process->peek_stderr_tail(1);
  question.reset();
  common::async::TaskOutcome ended;
  ended = co_await turn.join();
  static_cast<void>(ended);
  co_return tail;
}

TEST(MisbehavingAgents, FloodIsHeldToTheQueuedByteLimit) {
  const auto tail = run_within(flood_while_asking(), std::chrono::seconds(60));
  ASSERT_TRUE(tail.starts_with("flooded=")) << tail;
  const int whole = std::stoi(tail.substr(8));
  // 16 MiB queued, one line in the reader's hands, what the pipe holds.
  EXPECT_LE(whole, 20) << tail;
  EXPECT_GE(whole, 10) << tail;
}

}  // namespace
