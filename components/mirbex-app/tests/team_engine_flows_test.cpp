// The team's loops over the application's real services, every slot on the
// built-in engine against the loopback stand-in model service: mail to two
// teammates runs their turns and, once both have settled, one turn of the
// lead; a wake for a slot whose loop is not registered yet waits and runs
// once it is; a stop in the middle of a turn ends every loop and leaves the
// conversation free. Then the roads where the conversation service never
// starts the turn (the slot's conversation deleted, or busy with a turn of
// its own): the run ends, and the loop neither spins nor floods the lead.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

namespace asio = boost::asio;
using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;
using namespace std::chrono_literals;

// The stand-in's request bodies that hold `text`.
std::vector<std::string> flow_requests_with(const StandInLlm& llm, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& request : llm.requests()) {
    std::string body = request.body.dump();
    if (body.find(text) != std::string::npos) found.push_back(std::move(body));
  }
  return found;
}

// The stored rows of a conversation whose content holds `text`.
std::size_t flow_rows_with(testing::RealTeam& team, const std::string& conversation_id,
                           const std::string& text) {
  std::size_t n = 0;
  for (const auto& row : team.messages_of(conversation_id))
    if (row.content.find(text) != std::string::npos) ++n;
  return n;
}

// The team.* run events published so far, in order.
std::vector<std::string> flow_run_events(realtime::BroadcastEventBus::Receiver& received) {
  std::vector<std::string> names;
  while (auto got = received.try_recv()) {
    if (*got && (*got)->name.starts_with("team.run")) names.push_back((*got)->name);
  }
  return names;
}

// The run's events up to its end: the run's row is closed before its last
// event is announced, so a run seen closed may not have announced it yet.
std::vector<std::string> flow_run_events_to_end(realtime::BroadcastEventBus::Receiver& received) {
  std::vector<std::string> names;
  const auto ended = [&] {
    return !names.empty() && (names.back() == "team.runCompleted" || names.back() == "team.runFailed" ||
                              names.back() == "team.runCancelled");
  };
  (void)wait_until([&] {
    for (auto& name : flow_run_events(received)) names.push_back(std::move(name));
    return ended();
  });
  for (auto& name : flow_run_events(received)) names.push_back(std::move(name));
  return names;
}

class TeamEngineFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
    lead = team.provision("Lead", team::TeammateRole::Lead);
    ada = team.provision("Ada", team::TeammateRole::Teammate);
    bo = team.provision("Bo", team::TeammateRole::Teammate);
    ASSERT_FALSE(lead.slot_id.empty() || ada.slot_id.empty() || bo.slot_id.empty());
  }

  StandInLlm llm;
  testing::RealTeam team;
  team::TeamAgent lead, ada, bo;
};

TEST_F(TeamEngineFlows, MailToTwoTeammatesRunsTheirTurnsAndThenTheLeadOnce) {
  // Each reply takes a while, so both teammates are at work at once.
  auto reply = ScriptedReply::text_reply("Done.");
  reply.delay = 1500ms;
  llm.set_fallback(reply);
  ASSERT_NO_FATAL_FAILURE(team.start({lead, ada, bo}));
  auto received = team.services->event_bus()->subscribe();

  ASSERT_TRUE(team.rt.block_on(team.runs->accept_user_message(std::nullopt, lead.slot_id, lead.role, true)));
  ASSERT_NO_FATAL_FAILURE(team.agent_writes(lead, ada, "Write the tests"));
  ASSERT_NO_FATAL_FAILURE(team.agent_writes(lead, bo, "Write the docs"));

  // Settled: the run is closed, a request of the lead's has held both idle
  // notices (no mail is left to start another turn), and every call of the
  // lead's has reached the model (a call is counted before its request).
  const auto both_notices = [&](const std::string& request) {
    return request.find("From `" + ada.slot_id + "` [idle_notification]") != std::string::npos &&
           request.find("From `" + bo.slot_id + "` [idle_notification]") != std::string::npos;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const auto calls = team.counted->calls_for(lead.slot_id);
        const auto asked = flow_requests_with(llm, "[idle_notification]");
        return calls >= 1 && !team.run_open() && asked.size() == calls && std::ranges::any_of(asked, both_notices);
      },
      60s));
  EXPECT_EQ(team.counted->calls_for(ada.slot_id), 1u);
  EXPECT_EQ(team.counted->calls_for(bo.slot_id), 1u);
  // Two teammates that settle at the same moment may each find the other
  // settled and wake the lead; a lead that has already begun its first turn
  // then takes a second one for the later notice.
  EXPECT_GE(team.counted->calls_for(lead.slot_id), 1u);
  EXPECT_LE(team.counted->calls_for(lead.slot_id), 2u);

  // What the model was asked: each teammate its role prompt with its mail,
  // the lead its prompt with both idle notices.
  const auto ada_asked = flow_requests_with(llm, "Write the tests");
  ASSERT_EQ(ada_asked.size(), 1u);
  EXPECT_NE(ada_asked[0].find("You are **Ada**, a Teammate Agent in team \\\"Alpha\\\""), std::string::npos)
      << ada_asked[0].substr(0, 600);
  const auto lead_asked = flow_requests_with(llm, "[idle_notification]");
  ASSERT_EQ(lead_asked.size(), team.counted->calls_for(lead.slot_id));
  EXPECT_NE(lead_asked[0].find("Team: \\\"Alpha\\\""), std::string::npos);
  // The last request holds the whole conversation: both notices, each once.
  const std::string& last = lead_asked.back();
  for (const auto* mate : {&ada, &bo}) {
    const std::string notice = "From `" + mate->slot_id + "` [idle_notification]";
    const auto at = last.find(notice);
    EXPECT_NE(at, std::string::npos) << mate->name;
    if (at != std::string::npos) {
      EXPECT_EQ(last.find(notice, at + 1), std::string::npos) << mate->name;
    }
  }

  // The mail was mirrored into each recipient's conversation and read. A
  // turn's mail is marked read once its turn has returned, which may be
  // after the run it ended has closed.
  EXPECT_EQ(flow_rows_with(team, ada.conversation_id, "Write the tests"), 1u);
  EXPECT_EQ(flow_rows_with(team, bo.conversation_id, "Write the docs"), 1u);
  EXPECT_EQ(flow_rows_with(team, lead.conversation_id, "idle"), 2u);
  for (const auto* agent : {&lead, &ada, &bo})
    EXPECT_TRUE(wait_until([&] { return team.unread(agent->slot_id).empty(); })) << agent->name;

  const auto events = flow_run_events_to_end(received);
  EXPECT_EQ(std::count(events.begin(), events.end(), "team.runCompleted"), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "team.runCompleted");
  EXPECT_TRUE(team.stop().empty());
}

TEST_F(TeamEngineFlows, AWakeForASlotWithoutALoopWaitsAndRunsOnceItIsRegistered) {
  llm.set_fallback(ScriptedReply::text_reply("Hello."));
  ASSERT_NO_FATAL_FAILURE(team.start({lead, ada}));
  // Bo joins the running team as spawning adds it: slot first, loop later.
  team.rt.block_on(team.scheduler->add_agent(bo));
  ASSERT_TRUE(team.rt.block_on(team.runs->accept_user_message(std::nullopt, lead.slot_id, lead.role, true)));
  ASSERT_NO_FATAL_FAILURE(team.agent_writes(lead, bo, "Welcome aboard"));
  EXPECT_EQ(team.rt.block_on(team.runs->snapshot())->pending_wake_count_for_slot(bo.slot_id), 1u);
  EXPECT_EQ(team.counted->calls(), 0u);
  EXPECT_TRUE(team.run_open());

  team.service->register_event_loop(team.team_id, bo.slot_id);
  team.session->notify_agent_for_session_restore_drain(bo.slot_id);
  ASSERT_TRUE(wait_until([&] { return team.counted->calls_for(bo.slot_id) == 1 && !team.run_open(); }, 60s));
  const auto asked = flow_requests_with(llm, "Welcome aboard");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("You are **Bo**"), std::string::npos);
  EXPECT_TRUE(team.unread(bo.slot_id).empty());
  // Bo settled, so the lead read its idle notice in a turn of the same run.
  // Two teammates that settle at the same moment may each find the other
  // settled and wake the lead; a lead that has already begun its first turn
  // then takes a second one for the later notice.
  EXPECT_GE(team.counted->calls_for(lead.slot_id), 1u);
  EXPECT_LE(team.counted->calls_for(lead.slot_id), 2u);
  EXPECT_TRUE(team.unread(lead.slot_id).empty());
  EXPECT_TRUE(team.stop().empty());
}

TEST_F(TeamEngineFlows, AStopInTheMiddleOfATurnEndsEveryLoopAndLeavesTheConversationFree) {
  auto held = ScriptedReply::text_reply("Thinking");
  held.hold_open = true;
  llm.push(held);
  llm.set_fallback(ScriptedReply::text_reply("Back again."));
  ASSERT_NO_FATAL_FAILURE(team.start({lead, ada, bo}));
  ASSERT_TRUE(wait_until([&] { return team.session->loops()->running() == 3; }));
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "Think it over"));
  ASSERT_TRUE(wait_until([&] { return llm.request_count() == 1; }, 60s));

  auto received = team.services->event_bus()->subscribe();
  const auto session = team.session;
  EXPECT_TRUE(team.stop().empty());
  EXPECT_EQ(session->loops()->running(), 0u);
  EXPECT_EQ(team.service->find_session(team.team_id), nullptr);
  // The abandoned turn was stopped as a cancel stops it: the model service
  // let go, the turn's task ended, the conversation free for the next turn.
  EXPECT_TRUE(wait_until([&] { return llm.hung_up_streams() == 1; }, 60s));
  EXPECT_TRUE(wait_until([&] { return team.turns->running() == 0; }, 60s));
  EXPECT_EQ(testing::turn_outcomes(received, lead.conversation_id), std::vector<std::string>{"cancelled"});
  team::AgentTurnRequest again;
  again.team_id = team.team_id;
  again.slot_id = lead.slot_id;
  again.conversation_id = lead.conversation_id;
  again.user_id = testing::kRealTeamOwner;
  again.prompt = "Are you free?";
  auto ran = team.rt.block_on(team.turns->run_agent_turn(again));
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->status, team::AgentTurnStatus::Completed);
}

// ---- the roads where the conversation service never starts the turn ----

// Records the id of a started turn.
asio::awaitable<void> flow_keep_turn_id(std::shared_ptr<std::string> into, team::ActiveChildTurn child) {
  *into = child.turn_id;
  co_return;
}

// A turn of the conversation's own, outside the team run, to its end.
asio::awaitable<void> flow_hold_turn(std::shared_ptr<TeamConversationTurns> turns,
                                     team::AgentTurnRequest request,
                                     std::shared_ptr<std::atomic<bool>> ended) {
  std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError> ran =
      std::unexpected(team::AgentTurnExecutionError::failed(""));
  ran = co_await turns->run_agent_turn(std::move(request));
  ended->store(true);
}

struct NeverStarted {
  const char* name;
  bool deleted;  // else busy with a turn of its own, ended later
};

class TeamEngineNeverStarted : public TeamEngineFlows, public ::testing::WithParamInterface<NeverStarted> {};

TEST_P(TeamEngineNeverStarted, TheRunEndsAndTheLoopBacksOffWithOneIdleNotice) {
  const NeverStarted road = GetParam();
  llm.set_fallback(ScriptedReply::text_reply("Done."));
  const auto clock = std::make_shared<common::testing::StepClock>();
  team.loop_clock = clock;
  ASSERT_NO_FATAL_FAILURE(team.start({lead, ada}));
  auto received = team.services->event_bus()->subscribe();

  common::async::TaskGroup background(team.rt.executor(), "team-flow-test");
  auto held_turn = std::make_shared<std::string>();
  auto held_ended = std::make_shared<std::atomic<bool>>(false);
  if (road.deleted) {
    ASSERT_TRUE(team.rt.block_on(team.services->conversation_service()->delete_conversation(
        testing::kRealTeamOwner, ada.conversation_id)));
  } else {
    auto held = ScriptedReply::text_reply("Busy");
    held.hold_open = true;
    llm.push(held);
    team::AgentTurnRequest own;
    own.team_run_id = "outside";
    own.team_id = team.team_id;
    own.slot_id = ada.slot_id;
    own.conversation_id = ada.conversation_id;
    own.user_id = testing::kRealTeamOwner;
    own.prompt = "A chat of my own";
    own.on_child_started = [held_turn](team::ActiveChildTurn child) {
      return flow_keep_turn_id(held_turn, std::move(child));
    };
    background.spawn(flow_hold_turn(team.turns, std::move(own), held_ended), "held-turn");
    ASSERT_TRUE(wait_until([&] { return llm.request_count() == 1; }, 60s));
  }

  ASSERT_TRUE(team.rt.block_on(team.runs->accept_user_message(std::nullopt, lead.slot_id, lead.role, true)));
  ASSERT_NO_FATAL_FAILURE(team.agent_writes(lead, ada, "Go"));
  ASSERT_TRUE(wait_until([&] { return team.counted->calls_for(ada.slot_id) >= 1; }, 60s));
  // The run fails at the first refused turn.
  ASSERT_TRUE(wait_until([&] { return !team.run_open(); }));
  const auto events = flow_run_events_to_end(received);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "team.runFailed");

  // Passes at 0, 1, 3 and 7 s (the pause doubles from 1 s up to 30 s), on
  // the loop's clock: each pause is seen begun, a moment short of its end
  // no pass has come, and at its end the next one does.
  const auto pass_after = [&](std::size_t passes, std::chrono::milliseconds pause) {
    const auto due = clock->now() + pause;
    ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(due); }, 60s))
        << "no pause of " << pause.count();
    EXPECT_EQ(team.counted->calls_for(ada.slot_id), passes);
    clock->advance(pause - 1ms);
    EXPECT_TRUE(clock->sleeping_until(due));
    EXPECT_EQ(team.counted->calls_for(ada.slot_id), passes) << "a pass came before its pause ended";
    clock->advance(1ms);
    ASSERT_TRUE(wait_until([&] { return team.counted->calls_for(ada.slot_id) == passes + 1; }, 60s));
  };
  std::chrono::milliseconds pause = 1s;
  for (std::size_t passes = 1; passes < 4; ++passes, pause *= 2)
    ASSERT_NO_FATAL_FAILURE(pass_after(passes, pause));
  // The lead's message and one idle notice for the whole streak; the lead
  // is not woken outside a run.
  EXPECT_EQ(team.mailbox_rows(), 2u);
  EXPECT_EQ(team.unread(ada.slot_id).size(), 1u);
  EXPECT_EQ(team.counted->calls_for(lead.slot_id), 0u);
  for (const auto& prompt : team.counted->prompts_for(ada.slot_id))
    EXPECT_TRUE(prompt.starts_with("You are **Ada**, a Teammate Agent")) << prompt.substr(0, 200);

  if (!road.deleted) {
    // The conversation's own turn ends; the next pass delivers the mail,
    // still with the role prompt the refused passes never used.
    ASSERT_FALSE(held_turn->empty());
    // The fourth pass is refused first: its pause has begun. (Counted as it
    // starts, it could still be on its way to the conversation and find it
    // free.)
    const auto fourth_refused = clock->now() + pause;
    ASSERT_TRUE(wait_until([&] { return clock->sleeping_until(fourth_refused); }, 60s));
    ASSERT_TRUE(team.rt.block_on(
        team.turns->cancel_agent_turn(testing::kRealTeamOwner, ada.conversation_id, *held_turn)));
    ASSERT_TRUE(wait_until([&] { return held_ended->load(); }, 60s));
    ASSERT_NO_FATAL_FAILURE(pass_after(4, pause));
    ASSERT_TRUE(wait_until([&] { return team.unread(ada.slot_id).empty(); }, 60s));
    EXPECT_EQ(flow_requests_with(llm, "You are **Ada**").size(), 1u);
    EXPECT_EQ(flow_rows_with(team, ada.conversation_id, "Go"), 1u);
  }
  EXPECT_TRUE(team.stop().empty());
  EXPECT_TRUE(team.rt.block_on(background.shutdown(60s)).empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, TeamEngineNeverStarted,
                         ::testing::Values(NeverStarted{"deleted_conversation", true},
                                           NeverStarted{"busy_conversation", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::app
