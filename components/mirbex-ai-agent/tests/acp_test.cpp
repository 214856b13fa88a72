// The ACP client against a scripted agent in a real child process: the
// handshake, session requests, the agent's notifications and requests, and
// the ways an agent can fail.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "acp_test_support.hpp"
#include "mirbex/ai_agent/protocol/acp_log.hpp"
#include "mirbex/common/testing/log_capture.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol;
using namespace boost::asio::experimental::awaitable_operators;
using events::AgentStreamEvent;
using events::AgentStreamEventType;
using mirbex::ai_agent::testing::run_to_end;
using mirbex::ai_agent::testing::start_fake_agent;
namespace asio = boost::asio;

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// A scripted agent and the channels of one connection.
struct Agent {
  Agent(const asio::any_io_executor& executor, const std::string& mode)
      : child(start_fake_agent(executor, mode)), events(16), subscriber(events.subscribe()) {}

  runtime::spawn::Child child;
  EventSender events;
  EventSender::Receiver subscriber;
  std::pair<PermissionSender, Channel<PermissionRequest>::Receiver> permissions =
      Channel<PermissionRequest>::make(4);
  std::pair<NotificationSender, Channel<Json>::Receiver> notifications = Channel<Json>::make(16);

  asio::awaitable<std::expected<std::unique_ptr<AcpProtocol>, AcpError>> connect(
      std::chrono::milliseconds limit = kInitTimeout) {
    co_return co_await AcpProtocol::connect(std::move(*child.stdin_pipe()), std::move(*child.stdout_pipe()),
                                            events, permissions.first, notifications.first, limit);
  }
  // Connected, with the session "s1" open.
  asio::awaitable<std::unique_ptr<AcpProtocol>> open_session() {
    auto protocol = co_await connect();
    if (!protocol.has_value()) throw std::runtime_error(protocol.error().to_string());
    Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
    (void)co_await (*protocol)->new_session(new_request);
    co_return std::move(*protocol);
  }
  // The events published so far.
  std::vector<Json> published() {
    std::vector<Json> out;
    while (auto got = subscriber.try_recv()) {
      if (got->has_value()) out.push_back((*got)->to_json());
    }
    return out;
  }
};

// Fails the test instead of hanging when `work` does not end in time.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto done = co_await (std::move(work) || std::move(expiry));
  if (done.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

asio::awaitable<void> normal_session() {
  Agent agent(co_await asio::this_coro::executor, "normal");
  auto protocol = co_await agent.connect();
  if (!protocol.has_value()) throw std::runtime_error(protocol.error().to_string());
  auto& acp = **protocol;
  // What the agent received for "initialize", echoed back.
  EXPECT_EQ(common::json::to_text(acp.initialize_response()->at("echo")),
            R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("protocolVersion":1})");
  EXPECT_EQ(acp.agent_capabilities(), (Json{{"loadSession", true}}));
  EXPECT_EQ(acp.auth_methods(), Json::array());

  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  auto session = co_await acp.new_session(new_request);
  EXPECT_TRUE(session.has_value());
  EXPECT_EQ(session->at("sessionId"), "s1");

  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  auto turn = co_await acp.prompt(prompt);
  EXPECT_TRUE(turn.has_value());
  EXPECT_EQ(turn->at("stopReason"), "end_turn");

  // The mode update reached the notification channel raw (the pieces of the
  // reply did not), and every event the broadcast in the agent's order: the
  // file-system request was refused and the connection went on.
  auto raw = agent.notifications.second.try_recv();
  EXPECT_TRUE(raw.has_value());
  if (raw) {
    EXPECT_EQ(raw->at("update").at("currentModeId"), "code");
  }
  EXPECT_FALSE(agent.notifications.second.try_recv().has_value());
  const auto published = agent.published();
  std::vector<std::string> texts;
  for (const auto& event : published) texts.push_back(common::json::to_text(event));
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"({"data":{"currentModeId":"code"},"type":"acp_mode_info"})",
          R"({"data":{"content":"hello "},"type":"content"})",
          R"({"data":{"content":"world"},"type":"content"})",
          R"({"data":{"content":"fs={\"code\": -32601, \"message\": \"Method not found\"}"},"type":"content"})"}));
}

TEST(AcpProtocol, HandshakeSessionAndStreamedTurn) {
  common::testing::LogCapture log({"mirbex_ai_agent", "mirbex_ai_agent::protocol::acp"},
                                  spdlog::level::debug);
  run_to_end(normal_session());
  // The refused line is quoted, and no payload text reaches the log.
  EXPECT_TRUE(log.contains("this is not json"));
  EXPECT_FALSE(log.contains("hello"));
  EXPECT_FALSE(log.contains("/etc/passwd"));
  EXPECT_TRUE(log.contains("[ACP] -> direction=client_request method=initialize"));
  EXPECT_TRUE(log.contains("[ACP] <- $session/update direction=agent_notify method=session/update"));
  EXPECT_TRUE(log.contains("ACP SDK connection closed normally"));
}

// Takes what the receiver holds once it is woken: the events published by
// then.
asio::awaitable<std::size_t> published_when_woken(EventSender::Receiver& events) {
  co_await events.wait_ready();
  std::size_t taken = 0;
  while (events.try_recv()) ++taken;
  co_return taken;
}

asio::awaitable<std::size_t> first_wake_of_burst() {
  Agent agent(co_await asio::this_coro::executor, "burst");
  auto acp = co_await agent.open_session();
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  auto turn_work = acp->prompt(prompt);
  auto watching = published_when_woken(agent.subscriber);
  auto [turn, taken] = co_await (std::move(turn_work) && std::move(watching));
  EXPECT_TRUE(turn.has_value());
  co_return taken;
}

// Eight updates read at once: a receiver on the connection's own
// single-threaded io_context (an HTTP worker's, where a turn's relay may run
// beside the agent it started) is woken by the first one before the rest of
// the burst is handled, so the first text reaches the clients at once.
TEST(AcpProtocol, AReceiverOnTheConnectionsExecutorGetsTheFirstUpdateOfABurstFirst) {
  asio::io_context worker(1);
  auto taken = asio::co_spawn(worker, first_wake_of_burst(), asio::use_future);
  worker.run();
  EXPECT_EQ(taken.get(), 1U);
}

// The events published when the prompt's answer, read in one go with the
// eight updates before it (which wait behind a request of the agent's in the
// dispatcher), reaches the prompt.
asio::awaitable<std::vector<Json>> published_at_answer_behind_burst() {
  Agent agent(co_await asio::this_coro::executor, "burst_answer");
  auto acp = co_await agent.open_session();
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  auto turn = co_await acp->prompt(prompt);
  EXPECT_TRUE(turn.has_value());
  co_return agent.published();
}

// An answer goes to its request at once only when nothing read before it
// is still on its way to the broadcast: the end of a turn never overtakes
// the updates the agent sent before it.
TEST(AcpProtocol, AnAnswerReadWithTheUpdatesBeforeItReachesThePromptAfterThemAll) {
  const auto published = run_to_end(published_at_answer_behind_burst());
  std::string text;
  for (const auto& event : published) text += event.at("data").at("content").get<std::string>();
  EXPECT_EQ(text, "u0 u1 u2 u3 u4 u5 u6 u7 ");
}

asio::awaitable<std::string> answer_permission(Channel<PermissionRequest>::Receiver& requests, bool choose) {
  std::optional<PermissionRequest> request;
  request = co_await requests.recv();
  if (!request.has_value()) co_return std::string("no request");
  // The tool call was named by its id alone: its announcement completed it.
  EXPECT_EQ(request->request.at("toolCall").at("title"), "Run ls");
  EXPECT_EQ(request->request.at("toolCall").at("rawInput"), (Json{{"command", "ls"}}));
  if (choose) request->reply->send(PermissionDecision{"yes"});
  co_return std::string();  // dropping the reply unanswered cancels
}

asio::awaitable<std::string> permission_turn(bool choose) {
  Agent agent(co_await asio::this_coro::executor, "permission");
  auto protocol = co_await agent.connect();
  if (!protocol.has_value()) co_return protocol.error().to_string();
  auto& acp = **protocol;
  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  (void)co_await acp.new_session(new_request);
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  auto turn_work = acp.prompt(prompt);
  auto answering = answer_permission(agent.permissions.second, choose);
  auto [turn, answered] = co_await (std::move(turn_work) && std::move(answering));
  EXPECT_TRUE(turn.has_value());
  EXPECT_EQ(answered, "");
  const auto published = agent.published();
  if (published.empty()) co_return std::string("no events");
  co_return published.back().at("data").at("content").get<std::string>();
}

TEST(AcpProtocol, PermissionDecisionsReachTheAgent) {
  const std::vector<std::pair<bool, std::string>> cases = {
      {true, R"(outcome={"optionId": "yes", "outcome": "selected"})"},
      {false, R"(outcome={"outcome": "cancelled"})"},
  };
  for (const auto& [choose, expected] : cases) EXPECT_EQ(run_to_end(permission_turn(choose)), expected);
}

asio::awaitable<AcpError> failed_handshake(std::string mode, std::chrono::milliseconds limit) {
  Agent agent(co_await asio::this_coro::executor, mode);
  auto protocol = co_await agent.connect(limit);
  if (protocol.has_value()) co_return AcpError::not_connected();
  co_return protocol.error();
}

TEST(AcpProtocol, HandshakeFailures) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds limit;
    AcpError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"silent", std::chrono::milliseconds(500), AcpError::Kind::InitTimeout,
       "Initialize handshake timed out after 0s"},
      {"init_error", kInitTimeout, AcpError::Kind::AuthRequired, "Authentication required"},
      {"exit_stderr", kInitTimeout, AcpError::Kind::AgentInternal,
       "response to `initialize` never received: the agent closed its output"},
  };
  for (const auto& c : cases) {
    const auto error = run_to_end(failed_handshake(c.mode, c.limit));
    EXPECT_EQ(error.kind, c.kind) << c.mode << ": " << error.debug_text();
    EXPECT_EQ(error.to_string(), c.text) << c.mode;
  }
}

// An agent that exits in the middle of a turn: the waiting prompt fails at
// once instead of waiting forever, and so does every later request.
asio::awaitable<void> agent_exits_mid_turn() {
  Agent agent(co_await asio::this_coro::executor, "exit_midturn");
  auto protocol = co_await agent.connect();
  if (!protocol.has_value()) throw std::runtime_error(protocol.error().to_string());
  auto& acp = **protocol;
  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  EXPECT_TRUE((co_await acp.new_session(new_request)).has_value());
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  auto turn = co_await within(acp.prompt(prompt), std::chrono::seconds(60));
  EXPECT_TRUE(turn.has_value()) << "the prompt still waits after the agent exited";
  if (!turn.has_value()) co_return;
  EXPECT_FALSE(turn->has_value());
  if (!turn->has_value()) {
    EXPECT_EQ(turn->error().to_string(),
              "response to `session/prompt` never received: the agent closed its output");
  }
  // The connection is over: later requests are refused without being sent.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && acp.connected(); ++i) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_FALSE(acp.ensure_connected().has_value());
  Json option = {{"sessionId", "s1"}, {"configId", "m"}, {"value", "x"}};
  auto later = co_await acp.set_config_option(option);
  EXPECT_EQ(later.error().kind, AcpError::Kind::NotConnected);
}

TEST(AcpProtocol, EndOfAgentOutputFailsWaitingRequests) { run_to_end(agent_exits_mid_turn()); }

TEST(AcpLogSummary, FromPayload) {
  struct Case {
    std::string payload;
    std::optional<std::string> session;
    std::optional<std::string> kind;
    bool json;
  };
  const std::vector<Case> cases = {
      {R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk"}})", "a", "agent_message_chunk",
       true},
      {R"({"sessionId":5,"session_id":"b","update":{"session_update":"plan"}})", "b", "plan", true},
      {R"({"sessionId":5})", std::nullopt, std::nullopt, true},
      {"not json", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto summary = AcpLogSummary::from_payload(c.payload);
    EXPECT_EQ(summary.session_id, c.session) << c.payload;
    EXPECT_EQ(summary.session_update_kind, c.kind) << c.payload;
    EXPECT_EQ(summary.payload_json, c.json);
    EXPECT_EQ(summary.payload_bytes, c.payload.size());
  }
}

TEST(AcpTrafficLog, LevelsFollowTheUpdateKind) {
  common::testing::LogCapture log("mirbex_ai_agent::protocol::acp", spdlog::level::debug);
  log_agent_notify("session/update", R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk"}})");
  log_agent_notify("session/update", R"({"sessionId":"a","update":{"sessionUpdate":"current_mode_update"}})");
  log_agent_notify("session/update", "garbage");
  log_client_request("session/prompt", "{}");
  log_client_request("session/new", "{}");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "debug [ACP] <- $session/update direction=agent_notify method=session/update "
                "payload_bytes=66 payload_json=true session_id=a session_update_kind=agent_message_chunk",
                "info [ACP] <- $session/update direction=agent_notify method=session/update "
                "payload_bytes=66 payload_json=true session_id=a session_update_kind=current_mode_update",
                "info [ACP] <- $session/update direction=agent_notify method=session/update "
                "payload_bytes=7 payload_json=false session_id=none session_update_kind=none",
                "debug [ACP] -> direction=client_request method=session/prompt payload_bytes=2 "
                "payload_json=true session_id=none",
                "info [ACP] -> direction=client_request method=session/new payload_bytes=2 "
                "payload_json=true session_id=none"}));
}

// A caller writes a request out for its line only when the line is logged:
// a prompt's (a debug line) not at the info level.
TEST(AcpTrafficLog, ARequestIsLoggedOnlyWhereItsLevelIsOn) {
  {
    common::testing::LogCapture log("mirbex_ai_agent::protocol::acp", spdlog::level::info);
    EXPECT_FALSE(logs_request_of("session/prompt"));
    EXPECT_TRUE(logs_request_of("session/new"));
  }
  common::testing::LogCapture log("mirbex_ai_agent::protocol::acp", spdlog::level::debug);
  EXPECT_TRUE(logs_request_of("session/prompt"));
}

TEST(AcpTrafficLog, AParsedUpdateIsLoggedAsItsTextAndOnlyWhenItsLevelIsOn) {
  const Json chunk = Json::parse(R"({"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk"}})");
  const Json mode = Json::parse(R"({"sessionId":"a","update":{"sessionUpdate":"current_mode_update"}})");
  {
    common::testing::LogCapture log("mirbex_ai_agent::protocol::acp", spdlog::level::debug);
    log_agent_update(chunk);
    log_agent_update(mode);
    log_agent_notify("session/update", json_str(chunk));
    log_agent_notify("session/update", json_str(mode));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], lines[2]);
    EXPECT_EQ(lines[1], lines[3]);
    EXPECT_TRUE(lines[0].starts_with("debug [ACP] <- $session/update")) << lines[0];
  }
  common::testing::LogCapture log("mirbex_ai_agent::protocol::acp", spdlog::level::info);
  log_agent_update(chunk);
  log_agent_update(mode);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "info [ACP] <- $session/update direction=agent_notify method=session/update "
                             "payload_bytes=66 payload_json=true session_id=a "
                             "session_update_kind=current_mode_update"}));
}

TEST(AnnouncedToolCalls, CompletesPermissionRequestsAndForgetsWhenFull) {
  AnnouncedToolCalls calls;
  const auto announce = [&](const std::string& id) {
    calls.record(Json{{"sessionId", "s"},
                      {"update",
                       {{"sessionUpdate", "tool_call"},
                        {"toolCallId", id},
                        {"title", "T" + id},
                        {"rawInput", {{"n", id}}}}}});
  };
  announce("a");
  Json own_title = {{"toolCallId", "a"}, {"title", "mine"}};
  calls.fill_in(own_title);
  EXPECT_EQ(own_title, (Json{{"toolCallId", "a"}, {"title", "mine"}, {"rawInput", {{"n", "a"}}}}));
  for (int i = 1; i < 256; ++i) announce(std::to_string(i));
  EXPECT_EQ(calls.size(), 256u);
  announce("last");
  EXPECT_EQ(calls.size(), 1u);
  Json forgotten = {{"toolCallId", "a"}};
  calls.fill_in(forgotten);
  EXPECT_EQ(forgotten, (Json{{"toolCallId", "a"}}));
}

}  // namespace
