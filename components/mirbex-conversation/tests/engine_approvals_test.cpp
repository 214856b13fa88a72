// Tool approvals of the built-in engine agent, talking to the loopback
// stand-in LLM: answers from the window over HTTP (once, always, deny) and a
// device's allow-always with its rule.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>

#include "conversation_fixture.hpp"
#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/backend_protocol_sink.hpp"
#include "mirbex/ai_agent/mirbex_agent.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/bootstrap.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/client.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::DecidedBy;
using conversation::DeviceDecision;
using conversation::PendingTool;
using conversation::RevokeAlwaysResult;
using conversation::ToolOutcome;
using conversation::ToolVerdict;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::ScriptedToolCall;
using engine_agent::testing::StandInLlm;

// Drives a real engine agent against the scripted LLM. run_engine_agent builds it and registers it
// in tasks, start_turn lets a turn run in the background, and await_and_register carries the
// agent's question into the approvals state, after which a test answers over HTTP or through the
// service. The tests push the LLM's replies before the turn that consumes them, and answer each
// question before they wait for the turn's result.
class EngineApprovalTest : public ConversationTest {
 protected:
  // A built-in engine agent of the conversation as the server builds one:
  // output and protocol sinks, an approval manager that asks, the stand-in
  // LLM as its provider.
  std::shared_ptr<ai_agent::MirbexAgentManager> run_engine_agent(const std::string& conversation_id) {
    ai_agent::AgentRuntime agent_runtime(conversation_id, workspace.path.string(),
                                         ai_agent::kEngineEventCapacity);
    auto config = llm.config(engine_config::ProviderKind::OpenAI);
    config.shell.default_ = "sh";
    // With approval off by default, the Write calls raise the confirmations that
    // await_and_register waits for.
    config.tools.auto_approve = false;
    config.session.directory = (workspace.path / ".sessions").string();
    // The largest 64-bit value, so that no test comes near the session limit.
    config.session.max_sessions = std::numeric_limits<std::uint64_t>::max();
    engine_agent::AgentBootstrap builder(config, workspace.path.string(),
                                         std::make_shared<ai_agent::BackendOutputSink>(agent_runtime), http);
    // The engine's wiring and the agent manager get the same two objects. With separate ones, a
    // question raised by the engine and the answer given to the agent would not meet.
    auto approvals = std::make_shared<engine_protocol::ToolApprovalManager>();
    auto pending = std::make_shared<ai_agent::PendingConfirmations>();
    builder.wiring(ai_agent::mirbex_engine_wiring(agent_runtime, approvals, pending));
    // The star takes the optional off; what remains is the expected with either the engine or the
    // build error, which the next line checks.
    auto built = std::move(*run(build_engine(std::move(builder))));
    EXPECT_TRUE(built);
    auto engine = std::move(built->engine);
    EXPECT_TRUE(engine.init_session("stand-in", workspace.path.string(), conversation_id));
    agent_runtime.transition_to(common::ConversationStatus::Pending);
    // Has to come before the parts below are put together, because they move the engine away.
    auto unasked = ai_agent::UnaskedFromStart::create(false, {}, engine);
    auto agent = ai_agent::MirbexAgentManager::create(ai_agent::MirbexAgentParts{
        std::move(engine), agent_runtime, approvals, pending, std::nullopt, std::move(unasked), {}, {}});
    tasks->put(conversation_id, ai_agent::AgentInstance(agent));
    return agent;
  }

  // Returns at once, with the turn running on its own strand. The test thread must stay free: a
  // turn that asks for approval ends only after the test has answered, so calling get() on the
  // future before that would wait for an answer nobody gives.
  std::future<std::expected<void, ai_agent::AgentSendError>> start_turn(
      std::shared_ptr<ai_agent::MirbexAgentManager> agent, std::string text) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                 turn(std::move(agent), std::move(text)), boost::asio::use_future);
  }

  // Waits for the agent's confirmation of `call_id` and registers it as the
  // stream relay does.
  PendingTool await_and_register(const std::shared_ptr<ai_agent::MirbexAgentManager>& agent,
                                 const std::string& call_id) {
    std::optional<common::Confirmation> asked;
    // Polls, since the question appears only when the turn has reached the tool call. The match is
    // copied out because the list it comes from is gone after each pass.
    EXPECT_TRUE(common::testing::wait_until([&] {
      for (const auto& c : agent->get_confirmations()) {
        if (c.call_id == call_id) asked = c;
      }
      return asked.has_value();
    }));
    // On a timeout the failure is already recorded; the empty tool avoids reading an optional
    // without a value.
    if (!asked) return {};
    // The conversation id is fixed here, so this helper only fits agents started for "c1".
    PendingTool tool = conversation::pending_from_builtin("c1", *asked, agent->confirmation_args(call_id),
                                                          workspace.path.string(), *clock);
    state->approvals().register_replacing(tool, false);
    return tool;
  }

  // The builder is taken by value so that it lives in the coroutine's own frame until the build is
  // finished.
  static boost::asio::awaitable<
      std::optional<std::expected<engine_agent::BootstrapOutput, engine_agent::AgentBootstrapError>>>
  build_engine(engine_agent::AgentBootstrap builder) {
    co_return co_await std::move(builder).build();
  }
  // Agent and text are by-value parameters for the same reason: the caller's copies may be gone
  // while the turn is still suspended.
  static boost::asio::awaitable<std::expected<void, ai_agent::AgentSendError>> turn(
      std::shared_ptr<ai_agent::MirbexAgentManager> agent, std::string text) {
    // The "m" is the value that the HTTP answers below send back as msg_id.
    ai_agent::SendMessageData data{std::move(text), "m", {}, {}, std::nullopt};
    std::expected<void, ai_agent::AgentSendError> result;
    result = co_await agent->send_message(std::move(data));
    co_return result;
  }

  // The file name is relative; written() looks for it under the workspace, which is the directory
  // the engine was built with.
  static ScriptedToolCall write(const char* id, const char* file) {
    return ScriptedToolCall{id, "Write", {{"file_path", file}, {"content", "x"}}};
  }
  bool written(const char* file) const { return std::filesystem::exists(workspace.path / file); }

  common::testing::TempDir workspace{"mirbex-engine-ws"};
  StandInLlm llm;
  std::shared_ptr<http::HttpClient> http = std::make_shared<http::HttpClient>();
};

// The first four replies make up one turn: w1 is asked and allowed once, w2 is asked and allowed
// with a rule, w3 runs under that rule, and the text reply ends the turn. Later turns show that
// denials keep the file from being written.
TEST_F(EngineApprovalTest, WindowAnswersOnceAlwaysAndDeny) {
  store_conversation("c1", "system_default_user", "mirbex");
  serve();
  auto agent = run_engine_agent("c1");
  llm.push(ScriptedReply::tools({write("w1", "once.txt")}));
  llm.push(ScriptedReply::tools({write("w2", "always.txt")}));
  llm.push(ScriptedReply::tools({write("w3", "free.txt")}));
  llm.push(ScriptedReply::text_reply("done"));
  auto turn = start_turn(agent, "write");

  const PendingTool once = await_and_register(agent, "w1");
  EXPECT_EQ(once.category, "edit");
  EXPECT_EQ(once.files.size(), 1U);
  const auto listed = body_of(request("GET", "/api/conversations/c1/confirmations"));
  EXPECT_EQ(listed["data"][0]["call_id"], "w1");
  auto path = [](const std::string& call) {
    return "/api/conversations/c1/confirmations/" + call + "/confirm";
  };
  EXPECT_EQ(request("POST", path("w1"), R"({"msg_id":"m","data":{"value":"proceed_once"}})").body,
            R"({"success":true})");
  // The id is the one the tool was registered with, while call_id is the LLM's own "w1".
  EXPECT_EQ(common::json::to_text(sent("confirmation.remove").back()),
            R"({"by":"desktop","call_id":"w1","conversation_id":"c1","id":")" + once.id +
                R"(","outcome":"allowed"})");

  await_and_register(agent, "w2");
  // The value alone would allow just w2; the always_allow flag beside it adds the rule for the
  // whole "edit" category.
  EXPECT_EQ(
      request("POST", path("w2"), R"({"msg_id":"m","data":{"value":"proceed_once"},"always_allow":true})")
          .status,
      200);
  // The rule holds: w3 runs without asking.
  ASSERT_TRUE(turn.get());
  EXPECT_TRUE(written("once.txt"));
  EXPECT_TRUE(written("always.txt"));
  EXPECT_TRUE(written("free.txt"));
  EXPECT_EQ(request("GET", "/api/conversations/c1/approvals/check?action=edit").body,
            R"({"success":true,"data":{"approved":true}})");
  const auto in_force = service->always_in_force("c1");
  ASSERT_TRUE(in_force.has_value());
  EXPECT_EQ(in_force->first, agent->serial());
  EXPECT_EQ(in_force->second, std::vector<std::string>{"edit"});
  // A rule belongs to one agent, told by its serial. The wrong serial has to be tried first, since
  // the right one takes the rule away.
  EXPECT_EQ(service->revoke_always("c1", "edit", agent->serial() + 1), RevokeAlwaysResult::NotInForce);
  EXPECT_EQ(service->revoke_always("c1", "edit", agent->serial()), RevokeAlwaysResult::Revoked);

  // Denied: the tool does not run.
  service->end_turn_approvals("c1");
  // w4 is an "edit" as well, so it asks again only because the rule was revoked above. Were the
  // rule still in force, await_and_register would run into its timeout.
  llm.push(ScriptedReply::tools({write("w4", "denied.txt")}));
  llm.push(ScriptedReply::text_reply("ok"));
  auto second = start_turn(agent, "again");
  await_and_register(agent, "w4");
  EXPECT_EQ(request("POST", path("w4"), R"({"msg_id":"m","data":{"value":"cancel"}})").status, 200);
  // A denied tool is no failure of the turn: the LLM's next reply, "ok", ends it normally.
  ASSERT_TRUE(second.get());
  EXPECT_FALSE(written("denied.txt"));
  EXPECT_EQ(sent("confirmation.remove").back()["outcome"], "denied");

  // A value the request never offered denies too, answered with 200.
  service->end_turn_approvals("c1");
  llm.push(ScriptedReply::tools({write("w5", "unoffered.txt")}));
  llm.push(ScriptedReply::text_reply("ok"));
  auto third = start_turn(agent, "once more");
  await_and_register(agent, "w5");
  EXPECT_EQ(request("POST", path("w5"), R"({"msg_id":"m","data":{"value":"yes please"}})").status, 200);
  ASSERT_TRUE(third.get());
  EXPECT_FALSE(written("unoffered.txt"));
  EXPECT_EQ(sent("confirmation.remove").back()["outcome"], "denied");
}

// The device's answer goes straight to the service, so no HTTP request is needed here.
TEST_F(EngineApprovalTest, DeviceAllowAlwaysGrantsTheCategoryForThisAgent) {
  store_conversation("c1", "system_default_user", "mirbex");
  auto agent = run_engine_agent("c1");
  llm.push(ScriptedReply::tools({write("w1", "device.txt")}));
  llm.push(ScriptedReply::text_reply("done"));
  auto turn = start_turn(agent, "write");
  const PendingTool seen = await_and_register(agent, "w1");
  // The decision carries the tool as the device saw it, not just its call id.
  const auto verdict = run(service->decide_tool_as_seen_always(
      seen, DeviceDecision::AllowAlways, DecidedBy::device("phone-0001"), std::nullopt));
  // An applied allow-always reports the grant it made: the category together with the serial of
  // the agent it holds for.
  EXPECT_EQ(verdict, ToolVerdict::applied(std::pair<std::string, std::uint64_t>{"edit", agent->serial()},
                                          ToolOutcome::Allowed, true));
  ASSERT_TRUE(turn.get());
  EXPECT_TRUE(written("device.txt"));
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0]["by"], "device");
  // Only the first eight characters of the device id are sent: "phone-0001" becomes "phone-00".
  EXPECT_EQ(removed[0]["by_device"], "phone-00");
  EXPECT_EQ(removed[0]["outcome"], "allowed");
  // Checked after the turn has ended, so the grant outlives the call it was given for.
  EXPECT_TRUE(agent->check_approval("edit"));
}

}  // namespace
}  // namespace conversation_testing
