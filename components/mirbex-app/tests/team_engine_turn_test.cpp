// A team assembled in-process over the application's real services: slot
// conversations on the built-in engine provisioned through the application's
// adapter, the lead's loop running its turn through the real conversation
// service against the loopback stand-in model service, the mail read, and the
// team run completed; or, when the model service answers 500, the turn
// failed, the run failed and nothing retried.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/team/service.hpp"
#include "router/team_conversation_adapters.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {
namespace {

using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;
constexpr const char* kTeamOwner = "system_default_user";

struct Road {
  const char* name;
  bool model_answers;
  const char* run_end;  // the run's last event
};

class TeamEngineTurn : public ::testing::TestWithParam<Road> {};

TEST_P(TeamEngineTurn, AUserMessageToTheLeadRunsItsTurnOnTheEngine) {
  const Road road = GetParam();
  common::testing::TempDir dir;
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  db::Database database = std::move(*opened);
  common::async::Runtime rt{3};
  AppConfig config;
  config.data_dir = dir.path;
  auto built = rt.block_on(AppServices::from_config(config, database));
  ASSERT_TRUE(built) << built.error();
  auto services = *built;

  StandInLlm llm;
  if (road.model_answers)
    llm.set_fallback(ScriptedReply::text_reply("On it."));  // else every request gets 500
  auto providers = std::make_shared<db::SqliteProviderRepository>(database, services->data_key());
  db::CreateProviderParams params;
  params.platform = "anthropic";
  params.name = "stand-in";
  params.base_url = llm.base_url();
  params.api_key_encrypted = *common::encrypt_string("stand-in-key", services->data_key());
  params.models = R"(["stand-in-model"])";
  ASSERT_TRUE(rt.block_on(providers->create(params)));

  auto port = std::make_shared<TeamConversationProvisioning>(services->conversation_service(),
                                                             services->conversation_repo());
  team::TeamAgentProvisioner provisioner(providers, port);
  team::NewAgentProvisioning lead_input{
      kTeamOwner,       "t1",         "Lead",       "mirbex",
      "stand-in-model", std::nullopt, std::nullopt, team::TeammateRole::Lead};
  auto lead = rt.block_on(provisioner.provision_new_agent(lead_input));
  ASSERT_TRUE(lead) << lead.error().to_string();

  auto teams = std::make_shared<db::SqliteTeamRepository>(database);
  auto events = services->event_bus();
  auto store = std::make_shared<TeamConversationAdapters>(services->conversation_repo(), events);
  auto turns =
      std::make_shared<TeamConversationTurns>(services->conversation_service(), services->task_manager());
  auto service = team::TeamSessionService::create({.teams = teams,
                                                   .projection_store = store,
                                                   .events = events,
                                                   .turn_execution = turns,
                                                   .turn_cancellation = turns});
  team::Team team;
  team.id = "t1";
  team.name = "Alpha";
  team.agents = {*lead};
  auto mailbox = std::make_shared<team::Mailbox>(teams);
  auto board = std::make_shared<team::TaskBoard>(teams);
  auto scheduler =
      std::make_shared<team::TeammateManager>("t1", team.agents, mailbox, board, events, kTeamOwner);
  auto runs = std::make_shared<team::TeamRunManager>("t1", scheduler->emitter());
  team::TeamSession::Parts parts{.team = team,
                                 .user_id = kTeamOwner,
                                 .slot_tokens = std::make_shared<team::SlotTokens>(),
                                 .mailbox = mailbox,
                                 .task_board = board,
                                 .scheduler = scheduler,
                                 .run_manager = runs,
                                 .loops = std::make_shared<team::EventLoopRegistry>(rt.executor(), "t1"),
                                 .events = events,
                                 .turn_execution = turns,
                                 .turn_cancellation = turns,
                                 .projection_store = store,
                                 .service = service};
  auto session = std::make_shared<team::TeamSession>(std::move(parts));
  ASSERT_TRUE(service->register_session(session));
  service->spawn_event_loops(session, team.agents);

  auto received = events->subscribe();
  ASSERT_TRUE(
      rt.block_on(runs->accept_user_message(std::nullopt, lead->slot_id, team::TeammateRole::Lead, true)));
  ASSERT_TRUE(rt.block_on(mailbox->write("t1", lead->slot_id, "user", team::MailboxMessageType::Message,
                                         "Plan the release", std::nullopt)));
  ASSERT_TRUE(
      rt.block_on(session->wake_for_queued_user_message(lead->slot_id, team::TeamWakeSource::UserMessage)));

  auto run_open = [&] { return rt.block_on(runs->active_run_id()).has_value(); };
  ASSERT_TRUE(wait_until([&] { return llm.request_count() >= 1 && !run_open(); }, std::chrono::seconds(60)));
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = requests[0].body.dump();
  EXPECT_NE(body.find("Team: \\\"Alpha\\\""), std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("Plan the release"), std::string::npos);
  EXPECT_TRUE(rt.block_on(mailbox->peek_unread("t1", lead->slot_id))->empty());
  std::vector<std::string> run_events;
  while (auto got = received.try_recv()) {
    if (*got && (*got)->name.starts_with("team.run")) run_events.push_back((*got)->name);
  }
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back(), road.run_end);
  // One turn: a failed one is not run again by the loop.
  const auto turns_run = llm.request_count();
  EXPECT_FALSE(run_open());
  EXPECT_EQ(llm.request_count(), turns_run);

  service->stop_session_unchecked("t1");
  EXPECT_TRUE(rt.block_on(session->loops()->join(std::chrono::seconds(10))).empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, TeamEngineTurn,
                         ::testing::Values(Road{"answered", true, "team.runCompleted"},
                                           Road{"model_500", false, "team.runFailed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::app
