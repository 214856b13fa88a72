// User turns against a scripted ACP agent task: how each way of ending a
// send becomes the turn's outcome, the send-failure fallback, the ACP
// recovery, follow-ups and their limit, cancels before the build and between
// sends, build failures (with the time limit on a build that never ends) and
// the resolved workspace.

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "mirbex/common/testing/wait.hpp"
#include "turn_fixture.hpp"

namespace turn_testing {
namespace {

using mirbex::api_types::agent_error::AgentErrorCode;
using mirbex::api_types::agent_error::AgentErrorOwnership;
using mirbex::common::ConversationStatus;
using relay_testing::finish;
using relay_testing::StandInCron;
using relay_testing::text;

// Accepts exactly eight lower-case hexadecimal digits: "0a1b2c3d" passes, "0A1B2C3D" and a
// seven-digit id do not.
bool short_id(const std::string& id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Each row scripts what the agent streams and how its send returns, then checks the traces the
// turn leaves: the completed event, the owner of the error, the error events, the eviction of the
// agent and the released claim.
TEST_F(TurnTest, HowASendEndsDecidesTheTurn) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* outcome;
    std::optional<AgentErrorOwnership> owner;
    // Errors sent to the client. The row with both an error event and a refused send still expects
    // 1, so one failed turn shows one error however many signals it had.
    std::size_t stream_errors;
    // Whether the agent task is killed after the turn. Here each row that ends in an error expects
    // it, and the finished one does not.
    bool evicted;
    std::size_t sends;
  };
  // A send error with a message and no code. The turn must still name an owner, and falls back to
  // the unknown upstream.
  ai::AgentSendError uncoded;
  uncoded.stream_error.message = "no code at all";
  const std::vector<Case> cases = {
      {"finish", {Step{{text("hi"), finish()}}}, "ok", std::nullopt, 0, false, 1},
      {"agent error event",
       {Step{{text("partial"), coded_error("slow down", AgentErrorCode::UserLlmProviderRateLimited, true)}}},
       "error",
       AgentErrorOwnership::UserLlmProvider,
       1,
       true,
       1},
      {"send refused while running",
       {Step{{},
             send_error("agent went away", AgentErrorCode::UserAgentDisconnected),
             ConversationStatus::Running}},
       "error",
       AgentErrorOwnership::UserAgent,
       1,
       true,
       1},
      {"send refused without a status",
       {Step{{}, uncoded, std::nullopt}},
       "error",
       AgentErrorOwnership::UnknownUpstream,
       1,
       true,
       1},
      {"send refused after the agent's own error",
       {Step{{coded_error("provider timed out", AgentErrorCode::UserLlmProviderTimeout)},
             send_error("again", AgentErrorCode::UserAgentDisconnected),
             ConversationStatus::Finished}},
       "error",
       AgentErrorOwnership::Mirbex,
       1,
       true,
       1},
      {"error with a scheduled-job command is not continued",
       {Step{{text("[CRON_LIST]"), coded_error("bad", AgentErrorCode::UnknownUpstreamError)}}},
       "error",
       AgentErrorOwnership::UnknownUpstream,
       1,
       true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are exact for one row, such as a single kill, so kills and events must
    // start again from nothing. The agent is scripted afterwards, for the task manager this leaves
    // in place.
    fresh_service();
    // The scheduled-job port is filled for each row. In the last one the command could thus be
    // answered, and its single send is due to the error and not to a missing port.
    ASSERT_TRUE(service->cron_port()->fulfil(std::make_shared<StandInCron>()));
    auto agent = scripted_agent();
    agent->script(c.steps);

    const bool failed = run_turn(input());

    EXPECT_EQ(failed, std::string(c.outcome) == "error");
    const auto done = completed();
    EXPECT_EQ(done["outcome"], c.outcome);
    EXPECT_EQ(done["turn_id"], kTurn);
    const auto ended = bus_of<conv::event::TurnEnded>();
    ASSERT_FALSE(ended.empty());
    // The last event is the one that counts. Its owner is empty for a turn that ended well.
    EXPECT_EQ(ended.back().error_owner, c.owner);
    EXPECT_EQ(stream_errors().size(), c.stream_errors);
    EXPECT_EQ(turn_tasks->kills().size(), c.evicted ? 1u : 0u);
    if (c.evicted) {
      EXPECT_EQ(turn_tasks->kills()[0].second, "Some(AgentErrorRecovery)");
    }
    EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
    const auto sent = agent->sent();
    ASSERT_EQ(sent.size(), c.sends);
    EXPECT_EQ(sent[0].content, "hello");
    EXPECT_EQ(sent[0].files, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(sent[0].inject_skills, std::vector<std::string>{"skill-1"});
    EXPECT_EQ(sent[0].turn_id, kTurn);
    EXPECT_TRUE(short_id(sent[0].msg_id)) << sent[0].msg_id;
  }
}

// A reply holding a scheduled-job command is answered with a further send in the same turn. An
// agent that repeats the command would go on without end, so the turn allows four such follow-ups:
// 1 user message + 4 = 5 sends.
TEST_F(TurnTest, FollowUpsStopAfterFour) {
  auto cron = std::make_shared<StandInCron>();
  ASSERT_TRUE(service->cron_port()->fulfil(cron));
  auto agent = scripted_agent();
  std::vector<Step> steps;
  steps.reserve(6);
  // Six steps are scripted for five sends, so one is left over. It is the limit that ends the
  // turn, not a script that has run out.
  for (int i = 0; i < 6; ++i) steps.push_back(Step{{text("Listing [CRON_LIST]"), finish()}});
  agent->script(steps);

  EXPECT_FALSE(run_turn(input()));

  const auto sent = agent->sent();
  ASSERT_EQ(sent.size(), 5u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ids.insert(sent[i].msg_id);
    EXPECT_EQ(sent[i].turn_id, kTurn);
    // The first send carries the text and files of the user. The later ones carry the answer to
    // the command, and must not repeat the files or the skills.
    if (i == 0) continue;
    EXPECT_EQ(sent[i].content, "[System: No cron jobs found for conversation 'c-relay'.]");
    EXPECT_TRUE(sent[i].files.empty());
    EXPECT_TRUE(sent[i].inject_skills.empty());
  }
  // The set drops duplicates, so five entries mean that each send had a message id of its own,
  // while the turn id stayed the same.
  EXPECT_EQ(ids.size(), 5u);
  // One call more than there are follow-ups: the command in the fifth reply is still carried out,
  // but its answer is not sent to the agent.
  EXPECT_EQ(cron->calls.size(), 5u);
  EXPECT_EQ(completed()["outcome"], "ok");
}

TEST_F(TurnTest, CancelSeenBeforeTheBuildStartsNothing) {
  scripted_agent();
  // The input is made before the cancel mark because it brings the claim of the turn with it.
  // Without an active turn of that id there would be nothing to mark.
  auto in = input();
  ASSERT_TRUE(state->mark_cancelling_if_turn(kConversation, kTurn));

  EXPECT_FALSE(run_turn(std::move(in)));

  EXPECT_EQ(turn_tasks->builds(), 0u);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(completed()["outcome"], "cancelled");
  // The mark goes away with the turn, or it would still stand when the next turn of this
  // conversation starts.
  EXPECT_FALSE(state->is_cancelling(kConversation));
}

// The cancel arrives while the agent is sending. It outweighs what the reply would otherwise lead
// to: a command gets no follow-up, and an error causes no eviction and is not the outcome.
TEST_F(TurnTest, CancelDuringASendEndsTheTurnWithoutFollowUpOrRecovery) {
  auto agent = scripted_agent();
  for (const bool with_error : {false, true}) {
    SCOPED_TRACE(with_error ? "error" : "finish");
    // The agent was scripted before the loop and serves both rounds. Passing true keeps it, where
    // a plain call would start with new tasks.
    fresh_service(true);
    ASSERT_TRUE(service->cron_port()->fulfil(std::make_shared<StandInCron>()));
    const std::string turn = with_error ? "turn_0000000b" : "turn_0000000a";
    // Runs inside the scripted send, so the cancel comes after the turn has got past its check
    // before the build. The turn id is copied, as it must match the turn of this round for the
    // mark to take.
    auto mark = [this, turn] { state->mark_cancelling_if_turn(kConversation, turn); };
    agent->script({Step{
        {text("[CRON_LIST]"), with_error ? coded_error("x", AgentErrorCode::UnknownUpstreamError) : finish()},
        std::nullopt,
        ConversationStatus::Finished,
        mark}});
    // The one agent remembers the sends of both rounds, hence the difference instead of a fixed
    // number.
    const auto before = agent->sent().size();

    run_turn(input("hello", turn));

    EXPECT_EQ(agent->sent().size(), before + 1);
    EXPECT_TRUE(turn_tasks->kills().empty());
    EXPECT_EQ(completed()["outcome"], "cancelled");
  }
}

TEST_F(TurnTest, BuildFailureStoresATipAndEndsAsError) {
  struct Case {
    const char* name;
    ai::AgentError error;
    const char* code_text;
    AgentErrorOwnership owner;
    // Only the refused login sets the mark. The two failures after it say nothing about the login,
    // so they neither set nor clear it, and the order of the rows matters.
    bool auth_marked_after;  // the mark of the first failure stays
  };
  const std::vector<Case> cases = {
      {"needs login", ai::AgentError::unauthorized("log in first"), "UNAUTHORIZED",
       AgentErrorOwnership::UserAgent, true},
      {"factory failure", ai::AgentError::internal("factory broke"), "INTERNAL_ERROR",
       AgentErrorOwnership::UserAgent, true},
      {"gateway", ai::AgentError::bad_gateway("upstream"), "BAD_GATEWAY",
       AgentErrorOwnership::UnknownUpstream, true},
  };
  store_builtin_agent("builtin-claude", "claude");
  // Names the same backend as the agent row stored above, which is the row whose mark is checked
  // after each turn.
  set_extra(R"({"backend":"claude"})");
  // Counts the turns so far. The rows of the conversation outlive fresh_service, so turn n finds n
  // tips, the newest last, whereas the events sent to clients start again each time.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    turn_tasks->fail_builds(c.error);
    const std::string turn = "turn_0000000" + std::to_string(++n);

    EXPECT_TRUE(run_turn(input("hello", turn)));

    const auto tips = rows_of_type("tips");
    ASSERT_EQ(tips.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(Json::parse(tips.back().content)["code"], c.code_text);
    const auto streamed = ws_out->stream();
    ASSERT_EQ(streamed.size(), 1u);
    EXPECT_EQ(streamed[0]["turn_id"], turn);
    EXPECT_EQ(completed()["outcome"], "error");
    const auto ended = bus_of<conv::event::TurnEnded>();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().error_owner, c.owner);
    auto row = run(service->agent_metadata_repo()->get("builtin-claude"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->auth_failed_at.has_value(), c.auth_marked_after);
  }
  // The mark of the failed login outlived the other failures; a build that
  // succeeds clears it.
  fresh_service();
  // Puts a build that succeeds in place of the failing one. The turn then ends well, and the mark
  // set by the first row is removed.
  scripted_agent();
  EXPECT_FALSE(run_turn(input("hello", "turn_00000010")));
  auto row = run(service->agent_metadata_repo()->get("builtin-claude"));
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->auth_failed_at.has_value());
}

// A build past its limit is treated as a failure of the agent's start. The turn cancels the build,
// kills the task of the conversation, stores a tip and frees the claim, so that the conversation
// can be used again.
TEST_F(TurnTest, ABuildThatNeverEndsIsGivenUpAtTheLimit) {
  turn_tasks->hang_builds();
  const auto start = std::chrono::steady_clock::now();

  EXPECT_TRUE(run_turn(orchestrator().with_build_limit(std::chrono::milliseconds(300)), input()));

  // The build never ends: ending within a minute (wide enough for a loaded
  // machine) shows the limit gave it up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // The build was cancelled and waited for: nothing of it runs on after the
  // turn.
  EXPECT_EQ(turn_tasks->builds_ended(), 1u);
  ASSERT_EQ(turn_tasks->kills().size(), 1u);
  EXPECT_EQ(turn_tasks->kills()[0].first, kConversation);
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  const auto tip = Json::parse(tips[0].content);
  EXPECT_EQ(tip["code"], "BAD_GATEWAY");
  // The tip holds two codes: the outer one gives the kind of build error, the nested one tells the
  // client that it was the agent's start that failed.
  EXPECT_EQ(tip["error"]["code"], "USER_AGENT_STARTUP_FAILED") << tip.dump();
  EXPECT_EQ(completed()["outcome"], "error");
  EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
}

// A build that breaks by an exception fails the turn at once (the limit
// here is never reached) as an internal error, nothing killed.
TEST_F(TurnTest, ABuildThatThrowsFailsTheTurnAtOnce) {
  turn_tasks->throw_builds();

  EXPECT_TRUE(run_turn(orchestrator().with_build_limit(std::chrono::hours(1)), input()));

  EXPECT_EQ(turn_tasks->builds_ended(), 1u);
  // Here the build has already ended by itself, so nothing is left to kill, unlike after a build
  // that ran into its limit.
  EXPECT_TRUE(turn_tasks->kills().empty());
  const auto tips = rows_of_type("tips");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(Json::parse(tips[0].content)["code"], "INTERNAL_ERROR") << tips[0].content;
  EXPECT_EQ(completed()["outcome"], "error");
  EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
}

// fetch_add returns the count before the call: 0 for the first build, which hangs, and 1 or more
// for later ones, which return the agent at once. Both parameters are taken by value, so the
// coroutine owns them for as long as it is suspended.
boost::asio::awaitable<std::expected<ai::AgentInstance, ai::AgentError>> first_build_hangs(
    std::shared_ptr<std::atomic<int>> calls, ai::AgentInstance agent) {
  if (calls->fetch_add(1) == 0) {
    // An hour is far beyond the 300 ms limit, so the wait ends by cancellation. The cancelled wait
    // throws out of co_await, and the hung build does not go on to return the agent.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return agent;
}

// With the real task manager: the hung build is given up, and the next turn
// builds afresh instead of waiting behind it.
TEST_F(TurnTest, AfterAHungBuildTheNextTurnBuildsAgain) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const ai::AgentInstance agent(std::make_shared<ScriptedAgent>(kConversation));
  auto manager = ai::WorkerTaskManagerImpl::create(
      rt.executor(), [calls, agent](ai::BuildTaskOptions) { return first_build_hangs(calls, agent); });
  // Makes a new orchestrator for each turn on the one manager, so the second turn meets whatever
  // the first left there. The service is looked up at the time of the call, which makes it the new
  // one after fresh_service.
  const auto limited = [&] {
    return conv::ConversationTurnOrchestrator(*service, manager)
        .with_build_limit(std::chrono::milliseconds(300));
  };

  EXPECT_TRUE(run_turn(limited(), input("hello", "turn_00000001")));
  fresh_service(true);
  EXPECT_FALSE(run_turn(limited(), input("hello", "turn_00000002")));

  // Two calls of the factory: the second turn started a build of its own. Had it joined the hung
  // one, the count would be 1 and the turn would have run into its limit too.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(completed()["outcome"], "ok");
  EXPECT_TRUE(manager->get_task(kConversation).has_value());
  // The manager still holds the agent it built, as checked above, so its tasks are dropped before
  // the test ends.
  manager->clear();
}

// The agent reports another workspace than the one requested, which makes the turn rewrite the
// extra. The other settings stay, and the message is still sent once.
TEST_F(TurnTest, AResolvedWorkspaceIsStoredBeforeTheSend) {
  auto agent = scripted_agent("/resolved/ws");
  set_extra(R"({ "b": 1, "a": "x" })");

  EXPECT_FALSE(run_turn(input("hello", kTurn, "/requested")));

  EXPECT_EQ(extra_of(), R"({"a":"x","b":1,"workspace":"/resolved/ws"})");
  EXPECT_EQ(agent->sent().size(), 1u);
}

TEST_F(TurnTest, AWorkspaceThatCannotBeStoredFailsTheTurnBeforeAnySend) {
  auto agent = scripted_agent("/resolved/ws");
  // The input is prepared while the conversation still exists. The row is removed after that, so
  // the turn starts normally and fails when it comes to store the workspace.
  auto in = input("hello", kTurn, "/requested");
  ASSERT_TRUE(run(service->conversation_repo()->remove(kConversation)));

  EXPECT_TRUE(run_turn(std::move(in)));

  EXPECT_TRUE(agent->sent().empty());
  EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
  const auto ended = bus_of<conv::event::TurnEnded>();
  EXPECT_TRUE(ended.empty());  // the row is gone: nothing to record
}

// A claim of another turn is not released under this turn's report; it is
// freed only when the task drops it at its end.
TEST_F(TurnTest, AClaimOfAnotherTurnIsFreedOnlyWhenDropped) {
  auto agent = scripted_agent();
  agent->script({Step{{text("hi"), finish()}}});
  // The claim is taken for one id and the turn is then given another, so the two no longer agree.
  // Events and sends must carry the id of the turn, and the claim keeps its own.
  auto in = input("hello", "turn_aaaaaaaa");
  in.turn_id = "turn_bbbbbbbb";

  EXPECT_FALSE(run_turn(std::move(in)));

  EXPECT_FALSE(state->active_turn_id_for(kConversation).has_value());
  const auto done = completed();
  EXPECT_EQ(done["turn_id"], "turn_bbbbbbbb");
  EXPECT_EQ(done["outcome"], "ok");
  // Still held while the end was recorded.
  EXPECT_EQ(done["runtime"]["turn_id"], "turn_aaaaaaaa");
  ASSERT_EQ(agent->sent().size(), 1u);
  EXPECT_EQ(agent->sent()[0].turn_id, "turn_bbbbbbbb");
}

TEST_F(TurnTest, SpawnedTurnRunsToItsEndOnItsOwn) {
  auto agent = scripted_agent();
  agent->script({Step{{text("hi"), finish()}}});
  auto spawn = [](conv::ConversationTurnOrchestrator o,
                  conv::TurnStartInput in) -> boost::asio::awaitable<void> {
    co_await conv::ConversationTurnOrchestrator::spawn_user_turn(std::move(o), std::move(in));
  };
  // This returns once the turn has been spawned, not when it has ended, so the test has to wait
  // for the completed event. Arguments go in by value because the coroutine may outlive the
  // expressions that made them.
  run(spawn(orchestrator(), input()));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return !ws_out->named("turn.completed").empty(); }));
  EXPECT_EQ(completed()["outcome"], "ok");
  EXPECT_EQ(agent->sent().size(), 1u);
}

// A turn runs in the turns' task group of the runtime state, where the
// owner's shutdown finds it; it has left the group at its end.
TEST_F(TurnTest, ASpawnedTurnRunsInTheTurnsGroup) {
  const auto group = state->turn_tasks(rt.executor());
  std::vector<std::string> during_send;
  auto agent = scripted_agent();
  agent->script(
      {Step{{text("hi"), finish()}, std::nullopt, mirbex::common::ConversationStatus::Finished, [&] {
              // Runs in the middle of the send, when the turn must be listed in its group. It
              // writes to a local of the test, which the wait for the completed event keeps alive
              // until the send is over.
              during_send = group->running_names();
            }}});
  auto spawn = [](conv::ConversationTurnOrchestrator o,
                  conv::TurnStartInput in) -> boost::asio::awaitable<void> {
    co_await conv::ConversationTurnOrchestrator::spawn_user_turn(std::move(o), std::move(in));
  };
  auto turn = input();
  // Copied before the input is moved away, as the task name is compared with it at the end.
  const std::string turn_id = turn.turn_id;
  run(spawn(orchestrator(), std::move(turn)));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return !ws_out->named("turn.completed").empty(); }));
  // (The send's own task may not be listed yet while its first step runs.)
  ASSERT_FALSE(during_send.empty());
  EXPECT_EQ(during_send.front(), "user-turn " + turn_id);
  // The completed event is sent from within the turn, so the task may still be in the group when
  // the event is seen. Leaving it needs a wait of its own.
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return group->running() == 0; }));
  // Asking again gives the same group and not a new one, so whoever asks later finds the turns
  // that were started earlier.
  EXPECT_EQ(state->turn_tasks(rt.executor()), group);
}

}  // namespace
}  // namespace turn_testing
