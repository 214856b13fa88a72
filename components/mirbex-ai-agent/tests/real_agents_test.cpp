// ACP agent CLIs from the npm registry (the two managed bridge tools and
// Qwen Code, installed by scripts/install_acp_agents.sh from pinned lockfiles) run as
// real agents: each started through CliAgentProcess with Node.js 24 inside
// a network namespace that has only the loopback, talking to a loopback
// stand-in for its model service, and driven with the ACP client through a
// handshake, a new session, a streamed prompt, a tool call the agent asks
// permission for, a cancel in the middle of a turn and the stop, after which
// nothing of the agent's process group is left. Skipped with a reason when
// the agents or Node.js are missing or no namespace can be made.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>

#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "process_support.hpp"
#include "real_agent_support.hpp"
#include "standin_llm.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::protocol;
using namespace boost::asio::experimental::awaitable_operators;
using mirbex::ai_agent::testing::eventually;
using mirbex::ai_agent::testing::group_emptied;
using mirbex::ai_agent::testing::RealAgent;
using mirbex::ai_agent::testing::run_within;
using mirbex::ai_agent::testing::StandinLlm;
using mirbex::ai_agent::testing::start_agent;
using std::chrono::milliseconds;

constexpr std::chrono::milliseconds kSlowStartHandshake{std::chrono::minutes(3)};

// What a run saw, step by step, compared whole.
struct Seen {
  std::string agent_name;
  bool session = false;
  std::vector<std::string> streamed;  // the content events of the first turn, in order
  std::string stream_stop;
  std::string permission_kind;  // the tool call's kind, as the client translated it
  bool tool_call_event = false;
  bool tool_ran = false;
  std::string tool_stop;
  std::string cancel_stop;
  bool hang_dropped = false;
  std::string stopped;
  bool group_empty = false;
};

std::string stop_reason(const std::expected<Json, AcpError>& reply) {
  if (!reply.has_value()) return "error: " + reply.error().to_string();
  return reply->value("stopReason", "<none>");
}

// The content texts published since the last call, and whether an
// acp_tool_call event was among them.
std::vector<std::string> drain_contents(EventSender::Receiver& events, bool* tool_call = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto got = events.try_recv();
    if (!got) break;
    if (!got->has_value()) continue;
    const Json event = (*got)->to_json();
    if (event.at("type") == "content") out.push_back(event.at("data").at("content").get<std::string>());
    if (event.at("type") == "acp_tool_call" && tool_call != nullptr) *tool_call = true;
  }
  return out;
}

asio::awaitable<void> answer_and_note_permission(Channel<PermissionRequest>::Receiver& requests,
                                                 std::string* kind) {
  std::optional<PermissionRequest> request;
  request = co_await requests.recv();
  if (!request.has_value()) co_return;
  const Json data = request->request;
  *kind = data.at("toolCall").value("kind", "<none>");
  std::optional<std::string> allow;
  for (const auto& option : data.at("options"))
    if (option.value("kind", "") == "allow_once") allow = option.at("optionId").get<std::string>();
  request->reply->send(PermissionDecision{allow});
}

asio::awaitable<void> prompt_into(std::shared_ptr<AcpProtocol> protocol, Json request,
                                  std::shared_ptr<std::optional<std::expected<Json, AcpError>>> out) {
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  reply = co_await protocol->prompt(std::move(request));
  *out = std::move(reply);
}

Json prompt_of(const std::string& session, const std::string& text) {
  return {{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}};
}

asio::awaitable<Seen> drive(RealAgent agent, fs::path tmp) {
  Seen seen;
  const fs::path home = tmp / "home";
  const fs::path work = tmp / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  // Outside the workspace, so that the agent must ask before it runs.
  const fs::path target = tmp / "outside" / "made-by-the-agent";
  fs::create_directories(target.parent_path());
  StandinLlm llm(target.string());

  CommandSpec spec = mirbex::ai_agent::testing::real_agent_command(agent, home, llm.base_url(), work);
  fs::path data_dir = tmp / "data";
  std::optional<mirbex::ai_agent::testing::StartedAgent> started;
  started = co_await start_agent(std::move(spec), std::move(data_dir));
  std::shared_ptr<CliAgentProcess> process = std::move(started->process);
  const auto pgid = static_cast<pid_t>(process->pid());

  EventSender events(256);
  auto subscriber = events.subscribe();
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(32);
  auto [notification_tx, notification_rx] = Channel<Json>::make(256);
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> connected =
      std::unexpected(AcpError::not_connected());
  // A Node.js agent can take longer than the product's 30 s to start on a
  // small machine running other tests; its start is not what is tested here.
  connected = co_await AcpProtocol::connect(std::move(started->stdin_pipe), std::move(started->stdout_pipe),
                                            events, std::move(permission_tx), std::move(notification_tx),
                                            kSlowStartHandshake);
  if (!connected.has_value()) {
    std::string tail;
    tail = co_await process->peek_stderr_tail(20);
    throw std::runtime_error("handshake: " + connected.error().to_string() + "\n" + tail);
  }
  std::shared_ptr<AcpProtocol> protocol = std::move(*connected);
  const auto info = protocol->initialize_response().value_or(Json::object());
  if (info.contains("agentInfo")) seen.agent_name = info.at("agentInfo").value("name", "");

  // The session updates are also passed on raw; nobody reads them here.
  auto drop_notifications = [](Channel<Json>::Receiver rx) -> asio::awaitable<void> {
    while (true) {
      std::optional<Json> got;
      got = co_await rx.recv();
      if (!got.has_value()) co_return;
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  auto notifications_task = common::async::spawn(executor, drop_notifications(std::move(notification_rx)),
                                                 "real-agent-notifications");

  Json new_request = {{"cwd", work.string()}, {"mcpServers", Json::array()}};
  std::expected<Json, AcpError> session = std::unexpected(AcpError::not_connected());
  session = co_await protocol->new_session(new_request);
  if (!session.has_value()) throw std::runtime_error("session/new: " + session.error().to_string());
  const std::string session_id = session->value("sessionId", "");
  seen.session = !session_id.empty();

  // A streamed answer: each piece the stand-in sent arrives as its own event.
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  Json stream_prompt = prompt_of(session_id, "Say hello [[stream]]");
  reply = co_await protocol->prompt(std::move(stream_prompt));
  seen.stream_stop = stop_reason(reply);
  for (auto& text : drain_contents(subscriber))
    if (text == "hello " || text == "from the " || text == "stand-in") seen.streamed.push_back(text);

  // A tool call the agent asks permission for; allowed, it runs.
  auto tool_result = std::make_shared<std::optional<std::expected<Json, AcpError>>>();
  auto tool_turn = prompt_into(protocol, prompt_of(session_id, "Make the file [[tool]]"), tool_result);
  auto answering = answer_and_note_permission(permission_rx, &seen.permission_kind);
  co_await (std::move(tool_turn) && std::move(answering));
  const auto& tool_reply = *tool_result;
  seen.tool_stop = tool_reply ? stop_reason(*tool_reply) : "<none>";
  (void)drain_contents(subscriber, &seen.tool_call_event);
  seen.tool_ran = fs::exists(target);

  // A turn cancelled while the model is still streaming.
  auto cancel_result = std::make_shared<std::optional<std::expected<Json, AcpError>>>();
  auto hang_turn = common::async::spawn(
      executor, prompt_into(protocol, prompt_of(session_id, "Think it over [[hang]]"), cancel_result),
      "real-agent-hang");
  auto hang_started = [&llm] { return llm.hangs_started() > 0; };
  bool hanging = false;
  hanging = co_await eventually(hang_started, std::chrono::seconds(60));
  if (hanging) {
    Json cancel = {{"sessionId", session_id}};
    co_await protocol->cancel(std::move(cancel));
  }
  [[maybe_unused]] common::async::TaskOutcome ended;
  ended = co_await hang_turn.join();
  const auto& cancel_reply = *cancel_result;
  seen.cancel_stop = cancel_reply ? stop_reason(*cancel_reply) : "<none>";
  auto hang_dropped = [&llm] { return llm.hangs_dropped() > 0; };
  seen.hang_dropped = co_await eventually(hang_dropped, std::chrono::seconds(60));

  // The stop: the connection goes (closing the agent's input), then the
  // process group.
  protocol.reset();
  std::expected<void, AgentError> stopped;
  stopped = co_await process->kill(milliseconds(500));
  seen.stopped = stopped.has_value() ? "stopped" : stopped.error().to_string();
  seen.group_empty = co_await group_emptied(pgid, std::chrono::seconds(60));
  ended = co_await notifications_task.join();
  co_return seen;
}

class RealAcpAgent : public ::testing::TestWithParam<RealAgent> {};

TEST_P(RealAcpAgent, RunsATurnAsksPermissionIsCancelledAndStops) {
  if (!common::testing::in_private_network()) {
    if (auto why = mirbex::ai_agent::testing::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(mirbex::ai_agent::testing::rerun_this_test_in_private_network(), 0)
        << "the run in the private network";
    return;
  }
  common::testing::TempDir tmp("mirbex-real-acp");
  // The agents' environment starts from the login shell's; a plain shell
  // keeps the machine's own start files (which may wait on the network)
  // out of the run.
  common::testing::ScopedEnv env;
  env.set("SHELL", "/bin/sh");
  const auto seen = run_within(drive(GetParam(), tmp.path), std::chrono::seconds(480));
  EXPECT_EQ(seen.agent_name, GetParam().agent_name);
  EXPECT_TRUE(seen.session);
  EXPECT_EQ(seen.streamed, (std::vector<std::string>{"hello ", "from the ", "stand-in"}));
  EXPECT_EQ(seen.stream_stop, "end_turn");
  EXPECT_EQ(seen.permission_kind, "execute");
  EXPECT_TRUE(seen.tool_call_event);
  EXPECT_TRUE(seen.tool_ran);
  EXPECT_EQ(seen.tool_stop, "end_turn");
  EXPECT_EQ(seen.cancel_stop, "cancelled");
  EXPECT_TRUE(seen.hang_dropped);
  EXPECT_EQ(seen.stopped, "stopped");
  EXPECT_TRUE(seen.group_empty);
}

INSTANTIATE_TEST_SUITE_P(NpmAgents, RealAcpAgent, ::testing::ValuesIn(mirbex::ai_agent::testing::kRealAgents),
                         mirbex::ai_agent::testing::real_agent_test_name);

}  // namespace
