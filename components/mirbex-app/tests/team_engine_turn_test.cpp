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
  std::vector<std::string> run_events;
  while (auto got = received.try_recv()) {
    if (*got && (*got)->name.starts_with("team.run")) run_events.push_back((*got)->name);
  }
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back(), road.run_end);
  // One turn: a failed one is not run again by the loop.
  const auto turns_run = llm.request_count();
  EXPECT_FALSE(team.run_open());
  EXPECT_EQ(llm.request_count(), turns_run);
  EXPECT_EQ(team.counted->calls(), 1u);

  EXPECT_TRUE(team.stop().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, TeamEngineTurn,
                         ::testing::Values(Road{"answered", true, "team.runCompleted"},
                                           Road{"model_500", false, "team.runFailed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::app
