// Cancelling a turn, warming an agent up and turns run for agent teams: over
// HTTP on a loopback server, and against real ACP agent processes (a stand-in
// that stops when asked and one that ignores the cancel).

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "conversation_fixture.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/turn/routes.hpp"
#include "mirbex/conversation/turn/team_turn.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/http/testing/invalid_body.hpp"

namespace turn_ops_tests {

namespace asio = boost::asio;
using namespace mirbex;
using namespace conversation_testing;
using conversation::ConversationAgentTurnOutcome;
using conversation::ConversationAgentTurnRequest;
using conversation::ConversationError;
using conversation::TurnClaim;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Shared ground for the cancel, warm-up and team-turn tests. A test claims a turn directly on the
// runtime state, which makes the conversation count as running without any pipeline behind it, and
// then calls the service or its HTTP routes.
class TurnOpsTest : public ConversationTest {
 protected:
  void serve_turns() { serve(conversation::turn_routes); }

  // Takes the turn the way the service would see a running one. The caller keeps the claim in a
  // variable while the turn should count as running, and ends it with release_report().
  TurnClaim claim(const std::string& conversation_id, const std::string& turn_id) {
    auto claimed = state->try_claim_turn(conversation_id, turn_id);
    EXPECT_TRUE(claimed.has_value());
    return std::move(*claimed);
  }

  Reply cancel(const std::string& conversation_id, const std::string& body) {
    return request("POST", "/api/conversations/" + conversation_id + "/cancel", body);
  }

  // The "turn.completed" outcomes sent so far for the conversation.
  std::vector<std::string> outcomes(const std::string& conversation_id) {
    std::vector<std::string> out;
    for (const auto& data : sent("turn.completed"))
      if (data["conversation_id"] == conversation_id) out.push_back(data["outcome"].get<std::string>());
    return out;
  }

  // A turn-state column of the conversation's row.
  std::optional<std::string> turn_column(const std::string& id, const std::string& column) {
    // The IS NOT NULL condition turns an empty column into no row at all, so the scalar query has
    // no null to convert and the result is nullopt. A conversation that does not exist gives the
    // same nullopt. The column name is pasted in because a bound parameter can stand for a value
    // but not for a name.
    auto value = db.value().query_scalar<std::string>(
        "SELECT " + column + " FROM conversations WHERE id = ? AND " + column + " IS NOT NULL", id);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  // Changes the row directly in the database, without going through the service or its repository.
  void put_extra(const std::string& id, const std::string& extra) {
    auto changed = db.value().with_transaction([&](db::Connection& c) -> std::expected<void, db::DbError> {
      return c.execute_script("UPDATE conversations SET extra = '" + extra + "' WHERE id = '" + id + "';");
    });
    ASSERT_TRUE(changed);
  }

  // Stores an unacknowledged hold for the conversation and rebuilds the service with the
  // repository that can read it. The service pointer may differ afterwards, so this belongs before
  // serve_turns() and before any copy of the pointer is taken.
  void hold(const std::string& id) {
    auto held = db.value().with_transaction([&](db::Connection& c) -> std::expected<void, db::DbError> {
      return c.execute_script(
          "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
          "held_at, acknowledged_at, assistant_uninstalled_at) VALUES ('" +
          id + "', 'market:a', 'a', '1.0.0', 'revoked', 1, NULL, NULL);");
    });
    ASSERT_TRUE(held);
    deps.market_install_repo = std::make_shared<db::SqliteMarketInstallRepository>(db.value());
    rebuild_service();
  }
};

// Key, call id and id are all the same text, so a test can name the approval by one string
// whichever of them a lookup goes by.
conversation::PendingTool pending_tool(const std::string& conversation_id, const std::string& call_id) {
  conversation::PendingTool tool;
  tool.conversation_id = conversation_id;
  tool.key = call_id;
  tool.call_id = call_id;
  tool.id = call_id;
  tool.title = "Run ls";
  tool.kind = "execute";
  tool.from_acp = true;
  return tool;
}

// ---- cancel over HTTP ---------------------------------------------------------

TEST_F(TurnOpsTest, CancelRefusesBadBodiesAndStrangersAndIgnoresOtherTurns) {
  // The turn on c1 stays claimed through the whole table, so a request that was wrongly accepted
  // would have something to mark.
  const std::string stranger = store_user("stranger");
  store_conversation("c1");
  store_conversation("theirs", stranger);
  serve_turns();
  auto running = claim("c1", "turn_aaaaaaaa");
  run_acp_agent("c1");

  struct Case {
    const char* name;
    std::string conversation;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;
  };
  using mirbex::http::testing::invalid_body_reply;
  const std::string bad_json = mirbex::http::testing::kInvalidBodyReply;
  // Each case is wrong in one respect. The text/plain case carries a body that would be valid as
  // JSON, so its 415 comes from the header alone, and the repeated turn_id is refused although
  // both values are equal. Another user's conversation gets the same 404 as a missing one, so the
  // reply does not tell that it exists.
  const std::vector<Case> cases = {
      {"no turn_id",
       "c1",
       R"({"other":1})",
       {},
       400,
       invalid_body_reply("turn_id", mirbex::http::testing::kRequired)},
      {"turn_id twice",
       "c1",
       R"({"turn_id":"turn_aaaaaaaa","turn_id":"turn_aaaaaaaa"})",
       {},
       400,
       invalid_body_reply("turn_id", mirbex::http::testing::kGivenOnce)},
      {"turn_id not text", "c1", R"({"turn_id":7})", {}, 400, invalid_body_reply("turn_id", "a string")},
      {"malformed", "c1", R"({"turn_id":)", {}, 400, bad_json},
      {"not JSON",
       "c1",
       R"({"turn_id":"turn_aaaaaaaa"})",
       {{"Content-Type", "text/plain"}},
       415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"missing",
       "nope",
       R"({"turn_id":"turn_aaaaaaaa"})",
       {},
       404,
       R"({"success":false,"error":"Conversation nope not found","code":"NOT_FOUND"})"},
      {"another user's",
       "theirs",
       R"({"turn_id":"turn_aaaaaaaa"})",
       {},
       404,
       R"({"success":false,"error":"Conversation theirs not found","code":"NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = request("POST", "/api/conversations/" + c.conversation + "/cancel", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    // Checked on c1 after each case, including those addressed to other conversations, because
    // their bodies carry the id of c1's running turn.
    EXPECT_FALSE(state->is_cancelling("c1"));
  }

  // A stale turn id: the summary, the running turn untouched.
  const auto stale = cancel("c1", R"({"turn_id":"turn_bbbbbbbb"})");
  // A cancel for a turn that is no longer the current one succeeds with 200 and describes the turn
  // that is running, so a late click does no harm and still refreshes the caller.
  ASSERT_EQ(stale.status, 200) << stale.body;
  EXPECT_EQ(body_of(stale)["data"]["runtime"]["state"], "running");
  EXPECT_EQ(body_of(stale)["data"]["runtime"]["turn_id"], "turn_aaaaaaaa");
  EXPECT_FALSE(state->is_cancelling("c1"));

  // No turn at all: the idle summary, nothing marked.
  store_conversation("idle");
  const auto idle = cancel("idle", R"({"turn_id":"turn_aaaaaaaa"})");
  ASSERT_EQ(idle.status, 200) << idle.body;
  // The whole body is compared, which also fixes the order of the fields and that an absent turn
  // and task are sent as null and not left out.
  EXPECT_EQ(idle.body,
            R"({"success":true,"data":{"runtime":{"state":"idle","can_send_message":true,"has_task":false,)"
            R"("task_status":null,"is_processing":false,"pending_confirmations":0,"turn_id":null}}})");
  EXPECT_FALSE(state->is_cancelling("idle"));
}

// The test plays the turn's own part by hand: it holds the claim, cancels over HTTP, and then
// releases and completes the turn as the pipeline would.
TEST_F(TurnOpsTest, CancelOfARunningAcpTurnWithdrawsApprovalsAndTheTurnEndsCancelled) {
  store_conversation("c1");
  serve_turns();
  auto running = claim("c1", "turn_aaaaaaaa");
  run_acp_agent("c1");
  // Registered before the cancel, so that there is an approval to withdraw and exactly one removal
  // to announce.
  state->approvals().register_replacing(pending_tool("c1", "call-1"), false);

  const auto reply = cancel("c1", R"({"turn_id":"turn_aaaaaaaa"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply already says cancelling and still names the turn: the claim is held until the turn
  // itself ends.
  EXPECT_EQ(body_of(reply)["data"]["runtime"]["state"], "cancelling");
  EXPECT_EQ(body_of(reply)["data"]["runtime"]["turn_id"], "turn_aaaaaaaa");
  EXPECT_TRUE(state->is_cancelling("c1"));
  EXPECT_TRUE(service->pending_tools("c1").empty());
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 1U);

  // The turn ends when its agent's prompt does: released with the mark set,
  // it is recorded as cancelled whatever the turn itself reported.
  auto report = running.release_report();
  // The release hands over the cancel mark in its report. The completion below is given Error on
  // purpose and must record "cancelled" all the same, because the report's mark takes precedence
  // over the reported outcome.
  EXPECT_TRUE(report.cancelling);
  run(service->complete_released("c1", "turn_aaaaaaaa", conversation::TurnOutcome::Error, std::nullopt,
                                 report));
  EXPECT_EQ(outcomes("c1"), std::vector<std::string>{"cancelled"});
  // The mark goes with the turn it was set for, so the conversation's next turn does not start out
  // cancelled.
  EXPECT_FALSE(state->is_cancelling("c1"));
  EXPECT_EQ(turn_column("c1", "last_turn_outcome"), "cancelled");
}

TEST_F(TurnOpsTest, ACancelTheAgentRefusesLeavesTheTurnRunning) {
  store_conversation("c1");
  serve_turns();
  auto running = claim("c1", "turn_aaaaaaaa");
  auto agent = run_acp_agent("c1");
  state->approvals().register_replacing(pending_tool("c1", "call-1"), false);

  struct Case {
    const char* name;
    ai_agent::AgentError error;
    int status;
    std::string reply;
  };
  // A conflict and a missing session come back with the agent's own message. The protocol failure
  // becomes a general 502 text, and its detail "gone" does not reach the client.
  const std::vector<Case> cases = {
      {"conflict", ai_agent::AgentError::conflict("prompt in flight"), 409,
       R"({"success":false,"error":"prompt in flight","code":"CONFLICT"})"},
      {"not found", ai_agent::AgentError::not_found("no session"), 404,
       R"({"success":false,"error":"no session","code":"NOT_FOUND"})"},
      {"protocol", ai_agent::AgentError(ai_agent::protocol::AcpError::spawn_failed("gone")), 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed anew for each case, since it makes just the next cancel fail.
    agent->fail_next_cancel(c.error);
    const auto reply = cancel("c1", R"({"turn_id":"turn_aaaaaaaa"})");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    // The mark is cleared and the approvals stay: the turn goes on.
    EXPECT_FALSE(state->is_cancelling("c1"));
    EXPECT_EQ(service->pending_tools("c1").size(), 1U);
    EXPECT_EQ(service->runtime_summary_for("c1").state,
              api_types::conversation::ConversationRuntimeStateKind::Running);
  }
  // One cancel per case reached the agent. Had a refused cancel left its mark behind, the later
  // requests would not be starting from a running turn.
  EXPECT_EQ(agent->cancels(), 3);
  EXPECT_TRUE(sent("confirmation.remove").empty());
}

// No agent is put in for c1, so stop_turn() finds nothing to tell and can only leave the mark. It
// is called directly because its true or false, whether the named turn is the one being cancelled,
// is not part of the HTTP reply.
TEST_F(TurnOpsTest, CancelBeforeTheAgentIsBuiltMarksTheTurnOnly) {
  store_conversation("c1");
  auto running = claim("c1", "turn_aaaaaaaa");
  state->approvals().register_replacing(pending_tool("c1", "call-1"), false);
  auto stopped = run(service->stop_turn("system_default_user", "c1", "turn_aaaaaaaa", tasks));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(state->is_cancelling("c1"));
  EXPECT_EQ(service->runtime_summary_for("c1").state,
            api_types::conversation::ConversationRuntimeStateKind::Cancelling);
  // No agent was told anything, so nothing is withdrawn yet.
  EXPECT_EQ(service->pending_tools("c1").size(), 1U);
  // A repeated cancel answers true again; a cancel of another turn false.
  EXPECT_TRUE(*run(service->stop_turn("system_default_user", "c1", "turn_aaaaaaaa", tasks)));
  // The turn id is compared even while the conversation is already cancelling, so the mark of one
  // turn does not answer for another.
  EXPECT_FALSE(*run(service->stop_turn("system_default_user", "c1", "turn_bbbbbbbb", tasks)));
  // Once the turn is gone, a late cancel cannot mark the next one.
  (void)running.release_report();
  // The first turn has to be released before this claim can succeed. The cancel that follows still
  // names the old turn and must not touch the new one.
  auto next = claim("c1", "turn_cccccccc");
  EXPECT_FALSE(*run(service->stop_turn("system_default_user", "c1", "turn_aaaaaaaa", tasks)));
  EXPECT_FALSE(state->is_cancelling("c1"));
}

// ---- the drain watch against real ACP agent processes ---------------------------

std::string cancel_agent_script() { return MIRBEX_CANCEL_ACP_AGENT; }

// Builds the stand-in agent named by the conversation id's first part
// ("deaf-..." or "obedient-...") in the options' workspace, session open.
asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> build_stand_in(
    ai_agent::BuildTaskOptions options) {
  using ai_agent::manager::acp::AcpAgentManager;
  // A reference is enough across the awaits below, because options is a by-value parameter and
  // lives in the coroutine's frame.
  const std::string& id = options.conversation.conversation_id;
  auto params = std::make_shared<ai_agent::manager::acp::AcpSessionParams>();
  params->conversation_id = id;
  params->workspace = options.workspace.path;
  params->cwd = options.workspace.path;
  params->agent.id = "stand-in";
  params->command.command = "python3";
  // The text before the first hyphen selects the script's behaviour: for "deaf-1" the hyphen is at
  // index 4, so the argument is "deaf". Likewise "answer-1" gives "answer" and "refuse-1" gives
  // "refuse".
  params->command.args = {cancel_agent_script(), id.substr(0, id.find('-'))};
  params->runtime_root = options.workspace.path;
  // The error is only a starting value, which the awaited result replaces on the next statement.
  std::expected<AcpAgentManager::Built, ai_agent::AgentError> built =
      std::unexpected(ai_agent::AgentError::internal(""));
  built = co_await AcpAgentManager::build(params, nullptr, nullptr);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // The manager's tasks receive the notification stream before the session is opened, so the
  // stream already has its consumer when the agent starts to talk.
  AcpAgentManager::start_tasks(built->manager, std::move(built->notifications));
  std::expected<void, ai_agent::AgentError> opened;
  opened = co_await built->manager->warmup_session();
  // An agent whose session does not open counts as a failed build, and the caller gets the error
  // and no instance.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return ai_agent::AgentInstance(ai_agent::AgentInstance::Acp(built->manager));
}

// Real monotonic time, independent of the StepClock that the drain watches use. The tests only ask
// whether a stored value differs from zero.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One agent-team turn of a real stand-in agent, run to its end on its own
// task: its turn id once started, its outcome and when it ended.
struct TeamTurn {
  // Guards turn_id and outcome, which are written on the runtime's threads and read by the test.
  std::mutex mutex;
  std::optional<std::string> turn_id;
  std::optional<std::expected<ConversationAgentTurnOutcome, ConversationError>> outcome;
  // Zero means the turn is still running. Being atomic, it can be polled without the mutex.
  std::atomic<std::int64_t> ended_at_ms{0};

  // Returns a copy, so the caller holds no reference into guarded data; nullopt until the start
  // callback has run.
  std::optional<std::string> started() {
    std::lock_guard lock(mutex);
    return turn_id;
  }
};

// Everything is taken by value or by shared pointer, because the coroutine may be spawned and go
// on after the caller's statement is over.
asio::awaitable<void> run_team_turn(conversation::ConversationService service, std::string conversation_id,
                                    std::shared_ptr<TeamTurn> turn) {
  ConversationAgentTurnRequest request;
  request.user_id = "system_default_user";
  request.conversation_id = std::move(conversation_id);
  request.content = "work until told to stop";
  // The lock is held over no suspension point: the callback stores the id and returns at once.
  request.on_turn_started = [turn](std::string, std::string turn_id) -> asio::awaitable<void> {
    std::lock_guard lock(turn->mutex);
    turn->turn_id = std::move(turn_id);
    co_return;
  };
  auto outcome = co_await service.run_agent_turn(std::move(request));
  turn->ended_at_ms = steady_ms();
  std::lock_guard lock(turn->mutex);
  turn->outcome = std::move(outcome);
}

// The service over a worker task manager that builds the stand-in agents.
class AcpTurnTest : public TurnOpsTest {
 protected:
  // Builds a second service beside the base's one, with the same repositories, bus and runtime
  // state. Because of that, claim(), sent(), outcomes() and turn_column() work unchanged for turns
  // that run on acp_service.
  void SetUp() override {
    TurnOpsTest::SetUp();
    conversation::ConversationServiceDeps acp_deps;
    acp_deps.work_dir = dir.path.string();
    acp_deps.broadcaster = bus;
    acp_deps.task_manager = manager;
    acp_deps.conversation_repo = service->conversation_repo();
    acp_deps.agent_metadata_repo = service->agent_metadata_repo();
    acp_deps.acp_session_repo = service->acp_session_repo();
    acp_deps.runtime_state = state;
    // Only the watch that follows a cancel runs on the stepped clock; the agent processes
    // themselves go on in real time.
    acp_deps.cancel_drain_clock = drain_clock;
    acp_service.emplace(std::move(acp_deps));
  }
  // The manager lets go of its agents before the base fixture takes down what they use.
  void TearDown() override {
    manager->clear();
    TurnOpsTest::TearDown();
  }

  // Builds real processes on demand: the first turn of a conversation calls build_stand_in, which
  // picks the behaviour from the conversation's id.
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> manager = ai_agent::WorkerTaskManagerImpl::create(
      rt.executor(), [](ai_agent::BuildTaskOptions options) { return build_stand_in(std::move(options)); });
  // The drain watches' clock: it moves when the test says.
  std::shared_ptr<common::testing::StepClock> drain_clock = std::make_shared<common::testing::StepClock>();
  // Empty until SetUp(), since its dependencies come from the service the base creates there.
  std::optional<conversation::ConversationService> acp_service;
};

TEST_F(AcpTurnTest, TeamTurnReportsHowTheAgentsTurnEnded) {
  struct Case {
    std::string conversation;
    bool failed;
    std::string outcome;
  };
  // A prompt the agent refuses is still a turn that ran: the call returns a value with failed set,
  // and the row and the event say "error". A ConversationError is kept for turns that could not
  // start.
  const std::vector<Case> cases = {{"answer-1", false, "ok"}, {"refuse-1", true, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation);
    store_conversation(c.conversation);
    auto turn = std::make_shared<TeamTurn>();
    // Run to the end on the spot, so the results can be read without waiting or polling.
    run(run_team_turn(*acp_service, c.conversation, turn));
    std::lock_guard lock(turn->mutex);
    ASSERT_TRUE(turn->outcome.has_value() && turn->outcome->has_value());
    const auto& outcome = **turn->outcome;
    EXPECT_EQ(outcome.turn_id, turn->turn_id);
    EXPECT_EQ(outcome.failed, c.failed);
    // The runtime summary in the outcome describes the conversation after the turn: no turn id,
    // and free to take the next message.
    EXPECT_EQ(outcome.runtime.turn_id, std::nullopt);
    EXPECT_TRUE(outcome.runtime.can_send_message);
    EXPECT_EQ(outcomes(c.conversation), std::vector<std::string>{c.outcome});
    EXPECT_EQ(turn_column(c.conversation, "last_turn_outcome"), c.outcome);
  }
}

TEST_F(AcpTurnTest, AnAcpAgentThatIgnoresCancelIsKilledByTheDrainWatchAndTheTurnEndsCancelled) {
  // The order matters below: the deaf agent is cancelled first, so its still running when the
  // obedient one has ended cannot be explained by a later cancel.
  const std::vector<std::string> ids = {"deaf-1", "obedient-1"};
  std::map<std::string, std::shared_ptr<TeamTurn>> turns;
  for (const auto& id : ids) {
    store_conversation(id);
    turns[id] = std::make_shared<TeamTurn>();
    // Spawned, not run, because both turns must be in progress at the same time and neither ends
    // before it is cancelled.
    common::async::spawn(rt.executor(), run_team_turn(*acp_service, id, turns[id]), "test-team-turn");
  }
  // Both agents are streaming their prompt (the agent's "working" chunk), as
  // soon as a loaded machine lets them.
  for (const auto& id : ids) {
    // Waiting for the chunk makes sure the cancel meets a prompt in flight. It also means the
    // start callback has run, so started() below holds the turn id.
    auto streaming = [&] {
      for (const auto& data : sent("message.stream"))
        if (data["conversation_id"] == id && common::json::to_text(data).find("working") != std::string::npos)
          return true;
      return false;
    };
    ASSERT_TRUE(mirbex::common::testing::wait_until(streaming)) << id;
  }

  for (const auto& id : ids) {
    // The call returns while the agents are still working or stopping; the summary says
    // cancelling, and the end of the turn is left to the agent or to the watch.
    auto summary = run(acp_service->cancel("system_default_user", id, *turns[id]->started(), manager));
    ASSERT_TRUE(summary.has_value()) << id;
    EXPECT_EQ(summary->state, api_types::conversation::ConversationRuntimeStateKind::Cancelling) << id;
  }

  // Each cancel starts a watch of 15 s on the drain clock.
  const auto due = std::chrono::steady_clock::time_point{} + std::chrono::seconds(15);
  // Both watches must be asleep before the clock moves. One that fell asleep after an advance
  // could count its 15 seconds from the later time and miss the limit tested here.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return drain_clock->sleeping() == 2; }));
  EXPECT_TRUE(drain_clock->sleeping_until(due));

  // The obedient agent ends its prompt at once, before its watch wakes:
  // while the deaf agent, cancelled first and ended only by its own watch,
  // still runs. A new turn of its conversation is running when the watch
  // wakes, and is left alone.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return turns["obedient-1"]->ended_at_ms != 0; },
                                                  std::chrono::seconds(60)));
  // This claim succeeds only because the obedient agent's first turn has been released. It gives
  // that conversation's watch, still asleep, a different turn to find when it wakes.
  auto next_turn = claim("obedient-1", "turn_next");
  // The drain clock has not moved yet, so an end at this point would have come from something
  // other than the watch.
  EXPECT_EQ(turns["deaf-1"]->ended_at_ms, 0) << "the deaf agent ended before its watch woke";

  // A moment short of the limit, the watches still wait; at the limit the
  // deaf agent is killed by its watch.
  drain_clock->advance(std::chrono::seconds(15) - std::chrono::milliseconds(1));
  EXPECT_EQ(turns["deaf-1"]->ended_at_ms, 0);
  drain_clock->advance(std::chrono::milliseconds(1));
  // The three minutes are real time, allowed for killing the process and finishing the turn. The
  // drain clock stays at 15 s meanwhile.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return turns["deaf-1"]->ended_at_ms != 0; },
                                                  std::chrono::minutes(3)));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::lock_guard lock(turns[id]->mutex);
    ASSERT_TRUE(turns[id]->outcome.has_value());
    ASSERT_TRUE(turns[id]->outcome->has_value());
    EXPECT_EQ((*turns[id]->outcome)->turn_id, turns[id]->turn_id);
    // Both ways of ending lead to the same record, so a reader of the row or the event cannot tell
    // a killed agent from one that stopped when asked.
    EXPECT_EQ(outcomes(id), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(turn_column(id, "last_turn_outcome"), "cancelled");
    // Neither the kill nor the stop reads as a failure: no error, no tip.
    EXPECT_FALSE((*turns[id]->outcome)->failed);
    std::vector<std::string> stream;
    for (const auto& data : sent("message.stream"))
      if (data["conversation_id"] == id) stream.push_back(data["type"].get<std::string>());
    // The exact list shows that the killed agent's turn is closed with a finish of its own and
    // that no error event slips in between.
    EXPECT_EQ(stream, (std::vector<std::string>{"start", "content", "finish"}));
  }
  // Killed, the deaf agent is gone; the obedient one stays for the next turn.
  EXPECT_FALSE(manager->get_task("deaf-1").has_value());
  // The obedient conversation's watch woke at the same limit and found turn_next in place of the
  // turn it was started for, so it killed nothing and that claim is still active.
  EXPECT_TRUE(manager->get_task("obedient-1").has_value());
  EXPECT_EQ(state->active_turn_id_for("obedient-1"), "turn_next");
  (void)next_turn.release_report();
  // Ends the surviving process and waits for it, so that it does not run on past the test.
  run(manager->kill_and_wait("obedient-1", ai_agent::AgentKillReason::ConversationDeleted));
}

// ---- warm-up ----------------------------------------------------------------------

TEST_F(TurnOpsTest, WarmupRefusesWhatCannotRunAndAnswersTheBareEnvelope) {
  const std::string stranger = store_user("stranger");
  store_conversation("ready", "system_default_user", "mirbex");
  store_conversation("theirs", stranger, "mirbex");
  store_conversation("old", "system_default_user", "gemini");
  store_conversation("held", "system_default_user", "mirbex");
  store_conversation("nowhere", "system_default_user", "mirbex");
  put_extra("nowhere", R"({"workspace":"/nonexistent/mirbex-turn-ops"})");
  // The one conversation that passes the checks but has no agent put in, which leads to the 500.
  store_conversation("unbuilt", "system_default_user", "mirbex");
  // Comes before the agents and the routes, because it rebuilds the service.
  hold("held");
  run_acp_agent("ready");
  run_acp_agent("theirs");
  run_acp_agent("old");
  run_acp_agent("held");
  run_acp_agent("nowhere");
  serve_turns();

  struct Case {
    const char* name;
    std::string conversation;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // The three accepted cases differ only in body and content type: warm-up takes no input, so even
  // plain text is no reason for a 400 or 415, unlike cancel.
  const std::vector<Case> cases = {
      {"ready, no body", "ready", "", {}, 200, ""},
      {"ready, a JSON body", "ready", R"({"x":1})", {}, 200, ""},
      {"ready, a text body", "ready", "hello", {{"Content-Type", "text/plain"}}, 200, ""},
      {"missing", "nope", "", {}, 404, "NOT_FOUND"},
      {"another user's", "theirs", "", {}, 404, "NOT_FOUND"},
      {"retired agent type", "old", "", {}, 410, "CONVERSATION_ARCHIVED"},
      {"held by the assistant market", "held", "", {}, 409, "ASSISTANT_REVOKED"},
      {"workspace gone", "nowhere", "", {}, 400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE"},
      {"agent cannot be built", "unbuilt", "", {}, 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = request("POST", "/api/conversations/" + c.conversation + "/warmup", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"success":true})");
    } else {
      EXPECT_EQ(body_of(reply)["code"], c.code);
    }
  }
  EXPECT_EQ(body_of(request("POST", "/api/conversations/theirs/warmup"))["error"],
            "Conversation theirs not found");
  EXPECT_EQ(body_of(request("POST", "/api/conversations/old/warmup"))["error"],
            "This historical conversation can no longer be continued. Please start a new conversation.");
  // Warm-up runs no turn: nothing claimed, nothing announced.
  EXPECT_FALSE(state->is_claimed("ready"));
  // A turn that had been started and ended by a warm-up would have left an event here.
  EXPECT_TRUE(sent("turn.completed").empty());
}

// Two conversations with equal agents differ in one thing, the cancel mark, so any difference in
// their stored extra comes from that mark.
TEST_F(TurnOpsTest, WarmupRecordsTheWorkspaceTheAgentChoseUnlessTheConversationIsCancelling) {
  store_conversation("ready", "system_default_user", "mirbex");
  store_conversation("stopping", "system_default_user", "mirbex");
  run_acp_agent("ready");     // works in /tmp
  run_acp_agent("stopping");  // likewise
  auto running = claim("stopping", "turn_aaaaaaaa");
  // The mark is set only when the named turn is the one claimed, so the claim above has to come
  // first.
  ASSERT_TRUE(state->mark_cancelling_if_turn("stopping", "turn_aaaaaaaa"));

  auto extra_of = [&](const std::string& id) {
    auto row = run(service->conversation_repo()->get(id));
    EXPECT_TRUE(row && row->has_value());
    return row && row->has_value() ? (*row)->extra : std::string();
  };
  for (const auto& id : {"ready", "stopping"})
    EXPECT_TRUE(run(service->warmup("system_default_user", id, tasks)));
  // The row started without a workspace; the path comes from the agent, which works in /tmp.
  EXPECT_EQ(extra_of("ready"), R"({"workspace":"/tmp"})");
  // The warm-up itself succeeded for this conversation too; only the write to its row was left
  // out.
  EXPECT_EQ(extra_of("stopping"), "{}");
  // A warm-up during the turn leaves its claim as it was.
  EXPECT_EQ(state->active_turn_id_for("stopping"), "turn_aaaaaaaa");
  EXPECT_TRUE(state->is_cancelling("stopping"));
  // Repeated, it finds the same agent and writes nothing new.
  EXPECT_TRUE(run(service->warmup("system_default_user", "ready", tasks)));
  EXPECT_EQ(extra_of("ready"), R"({"workspace":"/tmp"})");
}

// ---- agent-team turns --------------------------------------------------------------

struct Started {
  // Plain vectors with no lock, read after run() has returned and the callbacks are over.
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::optional<std::string>> running_turn_ids;  // the row's, at each call
};

ConversationAgentTurnRequest team_request(const std::string& conversation_id, std::string content,
                                          std::shared_ptr<Started> started) {
  ConversationAgentTurnRequest request;
  request.user_id = "system_default_user";
  request.conversation_id = conversation_id;
  request.content = std::move(content);
  request.files = {"a.txt"};
  // The capture lives in the closure and not in the coroutine's frame, so the request that holds
  // the callback must stay alive while the callback is awaited. The shared pointer keeps the
  // record itself alive for both sides.
  request.on_turn_started = [started](std::string conversation_id,
                                      std::string turn_id) -> asio::awaitable<void> {
    started->calls.emplace_back(std::move(conversation_id), std::move(turn_id));
    co_return;
  };
  return request;
}

TEST_F(TurnOpsTest, TeamTurnRefusalsLeaveNoTrace) {
  const std::string stranger = store_user("stranger");
  store_conversation("c1", "system_default_user", "mirbex");
  store_conversation("theirs", stranger, "mirbex");
  store_conversation("old", "system_default_user", "codex");
  store_conversation("held", "system_default_user", "mirbex");
  store_conversation("busy", "system_default_user", "mirbex");
  hold("held");
  auto running = claim("busy", "turn_aaaaaaaa");
  // Subscribed before the first case, so an event from any of the refusals would still be waiting
  // at the end.
  auto bus_events = state->events().subscribe();

  struct Case {
    const char* name;
    std::string conversation;
    std::string content;
    ConversationError error;
  };
  // The blank text mixes a space, a tab, a newline and U+3000, the ideographic space, so the
  // emptiness check has to know whitespace beyond ASCII.
  const std::vector<Case> cases = {
      {"blank content", "c1", " \t\n\u3000",
       ConversationError::bad_request("Agent turn content must not be empty")},
      {"missing", "nope", "go", ConversationError::not_found("nope")},
      {"another user's", "theirs", "go", ConversationError::not_found("theirs")},
      {"retired agent type", "old", "go",
       ConversationError::archived(
           "old",
           "This historical conversation can no longer be continued. Please start a new conversation.")},
      {"held", "held", "go", ConversationError::assistant_revoked("market:a", "held")},
      {"another turn runs", "busy", "go", ConversationError::busy("conversation busy is already running")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<Started>();
    auto outcome = run(service->run_agent_turn(team_request(c.conversation, c.content, started)));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(started->calls.empty());
  }
  EXPECT_EQ(state->active_turn_id_for("busy"), "turn_aaaaaaaa");
  EXPECT_FALSE(state->is_claimed("c1"));
  // The busy conversation's turn exists only as a claim in memory. An id in this column would mean
  // that the refused turn had written to the row.
  EXPECT_EQ(turn_column("busy", "running_turn_id"), std::nullopt);
  EXPECT_FALSE(bus_events.try_recv().has_value());
}

// A workspace that does not exist makes the turn fail after it has been claimed and announced,
// which is too late for a refusal: the caller gets an outcome with failed set, not an error.
TEST_F(TurnOpsTest, TeamTurnWhoseOptionsFailEndsAsAFailedTurn) {
  store_conversation("nowhere", "system_default_user", "mirbex");
  put_extra("nowhere", R"({"workspace":"/nonexistent/mirbex-turn-ops"})");
  store_conversation("stopped", "system_default_user", "mirbex");
  put_extra("stopped", R"({"workspace":"/nonexistent/mirbex-turn-ops"})");

  // Plain: an error tip with the failure's code, the turn recorded "error".
  auto started = std::make_shared<Started>();
  auto outcome = run(service->run_agent_turn(team_request("nowhere", "go", started)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->failed);
  EXPECT_EQ(outcome->conversation_id, "nowhere");
  EXPECT_TRUE(outcome->turn_id.starts_with("turn_"));
  // Five characters for "turn_" and eight for the rest of the id.
  EXPECT_EQ(outcome->turn_id.size(), 13U);
  ASSERT_EQ(started->calls.size(), 1U);
  EXPECT_EQ(started->calls[0], (std::pair<std::string, std::string>{"nowhere", outcome->turn_id}));
  EXPECT_EQ(outcome->runtime.turn_id, std::nullopt);
  EXPECT_FALSE(state->is_claimed("nowhere"));
  EXPECT_EQ(outcomes("nowhere"), std::vector<std::string>{"error"});
  bool tip = false;
  // The code is looked for in the text of the stream events, so the check does not depend on which
  // field carries it.
  for (const auto& data : sent("message.stream"))
    tip = tip || common::json::to_text(data).find("WORKSPACE_PATH_RUNTIME_UNAVAILABLE") != std::string::npos;
  EXPECT_TRUE(tip);
  EXPECT_EQ(turn_column("nowhere", "last_turn_outcome"), "error");

  // A cancel that lands while the start callback runs: recorded "cancelled",
  // and the outcome still failed.
  auto self = service;
  // Uses the same Started record, but the callback is replaced on the next statement, so nothing
  // is added to it.
  ConversationAgentTurnRequest request = team_request("stopped", "go", started);
  request.on_turn_started = [self](std::string conversation_id,
                                   std::string turn_id) -> asio::awaitable<void> {
    // The cancel runs inside the start callback, when the turn is already claimed but its options
    // have not failed yet. The mark is therefore in place when the failure arrives.
    auto stopped = co_await self->cancel("system_default_user", std::move(conversation_id),
                                         std::move(turn_id), self->task_manager());
    EXPECT_TRUE(stopped.has_value());
  };
  auto cancelled = run(service->run_agent_turn(std::move(request)));
  ASSERT_TRUE(cancelled.has_value());
  // The two results answer different questions: failed tells that the turn could not do its work,
  // while the recorded outcome follows the cancel mark.
  EXPECT_TRUE(cancelled->failed);
  EXPECT_EQ(outcomes("stopped"), std::vector<std::string>{"cancelled"});
  EXPECT_FALSE(state->is_cancelling("stopped"));
}

TEST_F(TurnOpsTest, TeamTurnRunsThePipelineAfterTheStartNotice) {
  store_conversation("c1", "system_default_user", "mirbex");
  auto started = std::make_shared<Started>();
  ConversationAgentTurnRequest request = team_request("c1", "go", started);
  request.on_turn_started = [this, started](std::string conversation_id,
                                            std::string turn_id) -> asio::awaitable<void> {
    // Read inside the callback, because the column describes a running turn and the order of the
    // write and the notice can only be seen at this moment.
    started->running_turn_ids.push_back(turn_column(conversation_id, "running_turn_id"));
    started->calls.emplace_back(std::move(conversation_id), std::move(turn_id));
    co_return;
  };
  auto outcome = run(service->run_agent_turn(std::move(request)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  ASSERT_EQ(started->calls.size(), 1U);
  EXPECT_EQ(started->calls[0].second, outcome->turn_id);
  // The callback runs once the turn is recorded running on its row.
  EXPECT_EQ(started->running_turn_ids, std::vector<std::optional<std::string>>{outcome->turn_id});
  // The pipeline released the claim and recorded the end before the outcome.
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(outcome->runtime.turn_id, std::nullopt);
  // Exactly one completion event, whatever its outcome; a second would mean the turn had been
  // ended twice.
  EXPECT_EQ(outcomes("c1").size(), 1U);
  // No user row is stored for the content.
  auto messages = run(service->conversation_repo()->get_messages("c1", 1, 100, false));
  ASSERT_TRUE(messages.has_value());
  for (const auto& message : messages->items) EXPECT_NE(message.content, "go");
}

}  // namespace turn_ops_tests
