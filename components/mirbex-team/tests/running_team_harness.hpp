#pragma once
// A running team for the tests of the team MCP endpoint, session start and
// the roster: a real database file, the session service on a runtime of its
// own, and the conversation side stood in for (mcp_test_support.hpp).
// Teams the harness started are stopped, and their tasks waited for, before
// the runtime goes.

#include <gtest/gtest.h>

#include "mcp_test_support.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/team/mcp/server.hpp"
#include "mirbex/team/service.hpp"
#include "team_test_support.hpp"

namespace mirbex::team::testing {

// A team "t1" of u1 with a lead and a teammate (or the agents given).
inline db::TeamRow crew_row(std::string id = "t1", std::string agents = "") {
  db::TeamRow row;
  row.id = std::move(id);
  row.user_id = "u1";
  row.name = "Crew";
  row.workspace_mode = "shared";
  row.agents =
      agents.empty()
          ? R"([{"slot_id":"lead","name":"Lead","role":"lead","conversation_id":"c-lead","backend":"claude","model":"m"},)"
            R"({"slot_id":"mate","name":"Mate","role":"teammate","conversation_id":"c-mate","backend":"codex","model":"m"}])"
          : std::move(agents);
  row.agents_version = "1";
  return row;
}

class RunningTeamHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    turns->release();
    for (const auto& id : started_) {
      auto session = service->find_session(id);
      if (!session) continue;
      runtime.block_on(service->stop_session_unchecked(id));
      drain(session);
    }
    for (auto& session : stopped_) drain(session);
    runtime.block_on(service->tasks()->shutdown(std::chrono::seconds(60)));
  }

  void drain(const std::shared_ptr<TeamSession>& session) {
    runtime.block_on(session->loops()->join(std::chrono::seconds(60)));
    runtime.block_on(session->tasks()->shutdown(std::chrono::seconds(60)));
    if (auto* server = dynamic_cast<mcp::TeamMcpServer*>(session->mcp().get())) {
      EXPECT_TRUE(common::testing::wait_until([&] { return server->open_connections() == 0; }));
    }
  }

  void create_team(db::TeamRow row) {
    auto created = runtime.block_on(db.repository->create_team(std::move(row)));
    ASSERT_TRUE(created) << created.error().to_string();
  }
  // Starts the team's session; null (with a failure) when it does not start.
  std::shared_ptr<TeamSession> start(const std::string& team_id, bool skip_leader_rebuild = false) {
    started_.push_back(team_id);
    auto started = runtime.block_on(service->ensure_session_inner(team_id, skip_leader_rebuild));
    EXPECT_TRUE(started) << started.error().to_string();
    return service->find_session(team_id);
  }
  // Stops a session and keeps it, so that its tasks are waited for.
  void stop(const std::string& team_id) {
    if (auto session = service->find_session(team_id)) stopped_.push_back(session);
    runtime.block_on(service->stop_session_unchecked(team_id));
  }

  // Opens a team run and holds it open with a wake nobody claims. The run
  // is accepted as a user message's delivery, so a loop that finds nothing
  // to do cannot settle it before the held wake is in.
  void open_run(const std::shared_ptr<TeamSession>& session) {
    const auto& runs = session->run_manager();
    auto run = runtime.block_on(runs->accept_user_delivery("lead", TeammateRole::Lead, true));
    ASSERT_TRUE(run) << run.error().to_string();
    auto held = runtime.block_on(
        runs->record_pending_wake("nobody", TeammateRole::Teammate, TeamWakeSource::UserMessage));
    runtime.block_on(runs->end_delivery(run->team_run_id));
    ASSERT_TRUE(held) << held.error().to_string();
  }
  std::unique_ptr<McpTestClient> client_for(std::uint16_t port, const std::string& slot,
                                            const std::string& token) {
    auto client = std::make_unique<McpTestClient>(port);
    auto reply = client->initialize(1, slot, token);
    EXPECT_TRUE(reply.contains("result")) << common::json::to_text(reply);
    return client;
  }
  std::vector<MailboxMessage> unread(const std::shared_ptr<TeamSession>& session, const std::string& slot) {
    auto messages = runtime.block_on(session->mailbox()->peek_unread(session->team_id(), slot));
    return messages ? *messages : std::vector<MailboxMessage>{};
  }
  // The "team.mcpStatus" phases published since the last call, with the
  // slot for slot events ("session_error:s2").
  std::vector<std::string> take_phases() {
    std::vector<std::string> out;
    for (auto& m : events->take()) {
      if (m.name != "team.mcpStatus") continue;
      std::string phase = m.data["phase"].get<std::string>();
      if (!m.data["slot_id"].get<std::string>().empty()) phase += ":" + m.data["slot_id"].get<std::string>();
      out.push_back(std::move(phase));
    }
    return out;
  }

  common::async::Runtime runtime{2};
  TeamDatabase db;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<StandInProvisioning> provisioning = std::make_shared<StandInProvisioning>();
  std::shared_ptr<ParkedTurns> turns = std::make_shared<ParkedTurns>();
  std::shared_ptr<StandInTasks> tasks = std::make_shared<StandInTasks>();
  std::shared_ptr<TeamSessionService> service = TeamSessionService::create({
      .teams = db.repository,
      .provisioning = provisioning,
      .projection_store = std::make_shared<KeptProjections>(),
      .events = events,
      .turn_execution = turns,
      .backend_executable = "/opt/mirbex/mirbex-core",
      .worker_tasks = tasks,
      .executor = runtime.executor(),
  });

 protected:
  // Teams to stop at the end.
  std::vector<std::string> started_;

 private:
  std::vector<std::shared_ptr<TeamSession>> stopped_;
};

}  // namespace mirbex::team::testing
