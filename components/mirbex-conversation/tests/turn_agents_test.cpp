// User turns with real agents: the built-in engine agent against the
// loopback stand-in LLM (a reply, the LLM answering 500, a stream that
// stalls, a long tool under the same idle limit, and a reply that keeps
// asking for scheduled-job lists), and an ACP agent process that exits or
// closes its output in the middle of a turn.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../mirbex-ai-agent/tests/engine_agent_harness.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/ai_agent/manager/acp/session_params.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "turn_fixture.hpp"

namespace turn_testing {
namespace {

using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::ScriptedToolCall;
using relay_testing::StandInCron;

class TurnAgentTest : public TurnTest {
 protected:
  std::shared_ptr<ai::MirbexAgentManager> engine_agent() {
    auto agent = h.build(kConversation);
    turn_tasks->put(kConversation, ai::AgentInstance(agent));
    return agent;
  }
  std::future<bool> start_turn(conv::TurnStartInput in) {
    return boost::asio::co_spawn(
        rt.executor(), conv::ConversationTurnOrchestrator::run_user_turn(orchestrator(), std::move(in)),
        boost::asio::use_future);
  }

  mirbex::ai_agent::testing::EngineAgentHarness h;
};

TEST_F(TurnAgentTest, EngineTurnEndsOkOrOnTheLlmError) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* outcome;
    std::size_t stream_errors;
  };
  const std::vector<Case> cases = {
      {"reply", ScriptedReply::text_reply("Hello there"), "ok", 0},
      {"LLM answers 500", ScriptedReply::http_error(500, R"({"error":{"message":"boom"}})"), "error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    engine_agent();
    h.llm.push(c.reply);

    EXPECT_EQ(run_turn(input()), std::string(c.outcome) == "error");

    EXPECT_EQ(completed()["outcome"], c.outcome);
    EXPECT_EQ(stream_errors().size(), c.stream_errors);
    // The built-in engine's task is never evicted after an error.
    EXPECT_TRUE(turn_tasks->kills().empty());
    EXPECT_TRUE(turn_tasks->get_task(kConversation).has_value());
    EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
  }
  const auto texts = rows_of_type("text");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().content, R"({"content":"Hello there"})");
}

TEST_F(TurnAgentTest, EngineReplyAskingForJobListsIsContinuedFourTimes) {
  auto cron = std::make_shared<StandInCron>();
  ASSERT_TRUE(service->cron_port()->fulfil(cron));
  engine_agent();
  for (int i = 0; i < 6; ++i) h.llm.push(ScriptedReply::text_reply("Let me look. [CRON_LIST]"));

  EXPECT_FALSE(run_turn(input()));

  EXPECT_EQ(h.llm.request_count(), 5u);
  EXPECT_EQ(cron->calls.size(), 5u);
  EXPECT_EQ(completed()["outcome"], "ok");
  // The fifth request carries the fourth follow-up as its last user text.
  const auto requests = h.llm.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests.back().body.dump().find("No cron jobs found for conversation"), std::string::npos);
}

// A provider stream that stops sending ends the turn through the provider
// client's idle limit; a tool that runs longer than that limit does not.
TEST_F(TurnAgentTest, EngineStalledStreamEndsByTheIdleLimitButALongToolDoesNot) {
  h.stream_idle_timeout_secs = 1;
  auto agent = engine_agent();
  ScriptedReply stalled = ScriptedReply::text_reply("partial");
  stalled.hold_open = true;
  h.llm.push(stalled);
  const auto start = std::chrono::steady_clock::now();

  EXPECT_TRUE(run_turn(input()));

  // The stream is held open for good: ending within a minute (wide enough
  // for a loaded machine) shows the idle limit cut it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(completed()["outcome"], "error");

  fresh_service(true);
  h.llm.push(ScriptedReply::tools({ScriptedToolCall{"x1", "ExecCommand", {{"cmd", "sleep 2"}}}}));
  h.llm.push(ScriptedReply::text_reply("slept"));
  auto turn = start_turn(input("again", "turn_00000002"));
  ASSERT_TRUE(wait_until([&] { return state->approvals().is_pending(kConversation, "x1"); }));
  agent->confirm("x1", Json{{"value", "proceed_once"}}, false);
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  EXPECT_EQ(completed()["outcome"], "ok");
}

std::shared_ptr<ai::manager::acp::AcpSessionParams> acp_params(const std::filesystem::path& dir,
                                                               const std::string& flags) {
  auto params = std::make_shared<ai::manager::acp::AcpSessionParams>();
  params->conversation_id = "c-relay";
  params->workspace = dir.string();
  params->cwd = dir.string();
  params->agent.id = "stand-in";
  params->command.command = "python3";
  params->command.args = {MIRBEX_ACP_MANAGED_AGENT, flags, (dir / "requests.jsonl").string()};
  params->runtime_root = dir;
  return params;
}

boost::asio::awaitable<std::shared_ptr<ai::manager::acp::AcpAgentManager>> start_acp(
    std::shared_ptr<ai::manager::acp::AcpSessionParams> params) {
  using Manager = ai::manager::acp::AcpAgentManager;
  std::expected<Manager::Built, ai::AgentError> built = std::unexpected(ai::AgentError::internal(""));
  built = co_await Manager::build(params, nullptr, nullptr);
  if (!built) throw std::runtime_error("build failed: " + built.error().to_string());
  Manager::start_tasks(built->manager, std::move(built->notifications));
  co_return built->manager;
}

// An agent process that exits, or closes its output, during a turn ends the
// turn at once with an error, and the dead agent is evicted.
TEST_F(TurnAgentTest, AcpAgentProcessGoneMidTurnEndsTheTurnWithAnError) {
  for (const std::string flags : {"die", "die_late"}) {
    SCOPED_TRACE(flags);
    fresh_service();
    mirbex::common::testing::TempDir agent_dir{"turn-acp"};
    auto manager = run(start_acp(acp_params(agent_dir.path, flags)));
    turn_tasks->put(kConversation, ai::AgentInstance(manager));
    const auto start = std::chrono::steady_clock::now();

    EXPECT_TRUE(run_turn(input("hello", kTurn, agent_dir.path.string())));

    // No answer ever comes from the dead agent and a turn has no limit of its
    // own: ending within a minute (wide enough for a loaded machine; the
    // manager waits at most a second for the exit after the output closed)
    // shows the death ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    EXPECT_EQ(completed()["outcome"], "error");
    EXPECT_EQ(stream_errors().size(), 1u);
    ASSERT_EQ(turn_tasks->kills().size(), 1u);
    EXPECT_EQ(turn_tasks->kills()[0].second, "Some(AgentErrorRecovery)");
    EXPECT_FALSE(turn_tasks->get_task(kConversation).has_value());
    // The manager's own end (its process registry written) comes before its
    // folder is removed.
    run(ai::AgentInstance(manager).kill_and_wait(std::nullopt));
  }
}

}  // namespace
}  // namespace turn_testing
