// A team assembled in-process over the application's real services: slot
// conversations on the built-in engine provisioned through the application's
// adapter, the lead's loop running its turn through the real conversation
// service against the loopback stand-in model service, the mail read, and the
// team run completed; or, when the model service answers 500, the turn
// failed, the run failed and nothing retried.

#include <gtest/gtest.h>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "team_real_services.hpp"

namespace mirbex::app {
namespace {

using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

struct Road {
  const char* name;
  bool model_answers;
  const char* run_end;  // the run's last event
};

class TeamEngineTurn : public ::testing::TestWithParam<Road> {};

TEST_P(TeamEngineTurn, AUserMessageToTheLeadRunsItsTurnOnTheEngine) {
  const Road road = GetParam();
  StandInLlm llm;
  if (road.model_answers)
    llm.set_fallback(ScriptedReply::text_reply("On it."));  // else every request gets 500
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  ASSERT_FALSE(lead.slot_id.empty());
  ASSERT_NO_FATAL_FAILURE(team.start({lead}));

  auto received = team.services->event_bus()->subscribe();
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "Plan the release"));

  ASSERT_TRUE(
      wait_until([&] { return llm.request_count() >= 1 && !team.run_open(); }, std::chrono::seconds(60)));
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = requests[0].body.dump();
  EXPECT_NE(body.find("Team: \\\"Alpha\\\""), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("Plan the release"), std::string::npos);
  EXPECT_TRUE(team.unread(lead.slot_id).empty());
  // The run's end is published once the run has closed: wait for it.
  std::vector<std::string> run_events;
  EXPECT_TRUE(wait_until(
      [&] {
        while (auto got = received.try_recv()) {
          if (*got && (*got)->name.starts_with("team.run")) run_events.push_back((*got)->name);
        }
        return !run_events.empty() && run_events.back() == road.run_end;
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back(), road.run_end);
  // One turn: a failed one is not run again by the loop.
  const auto turns_run = llm.request_count();
  EXPECT_FALSE(team.run_open());
  EXPECT_EQ(llm.request_count(), turns_run);
  EXPECT_EQ(team.counted->calls(), 1u);

  EXPECT_TRUE(team.stop().empty());
}

// The team's mode switched while its lead's engine agent is running: the
// agent takes the approval mode at once, and every slot's conversation
// stores the mode as sent, the running one and the one with no agent yet.
TEST(TeamEngineMode, ASwitchReachesTheRunningAgentAndEverySlotsConversation) {
  StandInLlm llm;
  llm.set_fallback(ScriptedReply::text_reply("On it."));
  testing::RealTeam team;
  ASSERT_NO_FATAL_FAILURE(team.open(llm.base_url()));
  const auto lead = team.provision("Lead", team::TeammateRole::Lead);
  const auto mate = team.provision("Mate", team::TeammateRole::Teammate);
  ASSERT_FALSE(lead.slot_id.empty());
  ASSERT_FALSE(mate.slot_id.empty());
  ASSERT_NO_FATAL_FAILURE(team.start({lead, mate}));
  ASSERT_NO_FATAL_FAILURE(team.store_row());

  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "Plan the release"));
  ASSERT_TRUE(
      wait_until([&] { return llm.request_count() >= 1 && !team.run_open(); }, std::chrono::seconds(60)));
  const auto& tasks = team.services->task_manager();
  const auto approval_mode = [&]() -> std::string {
    auto task = tasks->get_task(lead.conversation_id);
    if (!task || !task->mirbex()) return "no engine agent";
    return (*task->mirbex())->approvals()->current_mode();
  };
  EXPECT_EQ(approval_mode(), "yolo");  // the team's full-auto mode
  EXPECT_FALSE(tasks->get_task(mate.conversation_id).has_value());

  struct Switch {
    const char* mode;
    const char* in_force;
  };
  for (const auto& step : {Switch{"auto_edit", "auto_edit"}, Switch{"plan", "default"}, Switch{"yolo", "yolo"}}) {
    SCOPED_TRACE(step.mode);
    auto switched = team.rt.block_on(team.service->set_session_mode(team.team_id, testing::kRealTeamOwner, step.mode));
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(approval_mode(), step.in_force);
    EXPECT_EQ(team.stored_session_mode(lead.conversation_id), step.mode);
    EXPECT_EQ(team.stored_session_mode(mate.conversation_id), step.mode);
  }
  // The next turn keeps the switched mode.
  ASSERT_TRUE(team.rt.block_on(team.service->set_session_mode(team.team_id, testing::kRealTeamOwner, "auto_edit")));
  ASSERT_NO_FATAL_FAILURE(team.user_writes(lead, "And the notes"));
  ASSERT_TRUE(
      wait_until([&] { return llm.request_count() >= 2 && !team.run_open(); }, std::chrono::seconds(60)));
  EXPECT_EQ(approval_mode(), "auto_edit");
  // Another user's team is refused and changes nothing.
  EXPECT_FALSE(team.rt.block_on(team.service->set_session_mode(team.team_id, "someone-else", "yolo")));
  EXPECT_EQ(approval_mode(), "auto_edit");

  EXPECT_TRUE(team.stop().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, TeamEngineTurn,
                         ::testing::Values(Road{"answered", true, "team.runCompleted"},
                                           Road{"model_500", false, "team.runFailed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::app
