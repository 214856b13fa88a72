// The real executable stopped with SIGTERM over and over while it is busy:
// a team whose built-in engine lead has a turn running (its team relay,
// this executable's "mcp-team-stdio", started below the server, and the
// model service's stream held open) and an agent of our own in the middle
// of a turn with helpers of its own (deaf_acp_agent.py). Each stop ends with
// exit code 0 within its bound, and the next start finds the team again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace stop_loop_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
namespace common = mirbex::common;

constexpr int kStops = 50;

// Whether a process below the server runs this executable's team relay.
bool relay_below(const CoreServer& server) {
  for (const pid_t pid : CoreServer::descendants(server.pid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::string arg; std::getline(in, arg, '\0');)
      if (arg == "mcp-team-stdio") return true;
  }
  return false;
}

TEST(StopLoop, FiftyStopsWithATeamTurnAndAnAgentTurnRunningEachExitWithinTheBound) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp("mirbex-stop-loop");
  fs::create_directories(tmp.path / "home");
  fs::create_directories(tmp.path / "tree");
  StandInLlm llm;
  CoreServer server(tmp.path, {"HOME=" + (tmp.path / "home").string()});
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_provider("anthropic", llm.base_url(), R"(["lead-model"])");

  const Json agent = {
      {"name", "Tree agent"},
      {"command", "/usr/bin/python3"},
      {"args", Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py",
                            (tmp.path / "tree" / "agent.pid").string(), (tmp.path / "tree").string()})},
      {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  const auto busy = server.create_conversation(
      Json{{"type", "acp"}, {"name", "busy"}, {"extra", {{"agent_id", agent_id}}}}.dump());
  ASSERT_FALSE(busy.empty());
  const Json team_body = {
      {"name", "Alpha"},
      {"agents", {{{"name", "Lead"}, {"role", "lead"}, {"backend", "mirbex"}, {"model", "lead-model"}}}}};
  const auto created = server.send(RequestBuilder::post("/api/teams").json(team_body.dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string team_id = json_of(created.body)["data"].value("id", "");
  ASSERT_FALSE(team_id.empty()) << created.body;

  for (int stop = 0; stop < kStops; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop + 1));
    std::filesystem::remove(tmp.path / "tree" / "daemon.pid");
    if (stop > 0) {
      ASSERT_NO_FATAL_FAILURE(server.start());
      // A team is found stopped after a restart.
      (void)server.send(RequestBuilder::post("/api/teams/" + team_id + "/session"));
    }
    ScriptedReply held;
    held.text = {"thinking it over"};
    held.hold_open = true;
    llm.push(held);
    const std::size_t asked = llm.request_count();
    const auto sent = server.send(RequestBuilder::post("/api/teams/" + team_id + "/messages")
                                      .json(Json{{"content", "plan the launch"}}.dump()));
    ASSERT_EQ(sent.status, 200) << sent.body;
    if (stop == 0) {
      const auto prompted = server.send_message(busy, Json{{"content", "start your helpers"}}.dump());
      EXPECT_EQ(prompted.status / 100, 2) << prompted.body;
    }
    // After a start the agent's turn the stop cut is continued by the start
    // itself: that turn runs again at the next stop.
    // The lead's turn holds the model service's stream, its relay runs, and
    // the agent's helpers are in place.
    ASSERT_TRUE(common::testing::wait_until(
        [&] {
          return llm.request_count() > asked && relay_below(server) &&
                 std::filesystem::exists(tmp.path / "tree" / "daemon.pid");
        },
        60s))
        << "requests=" << llm.request_count() << " relay=" << relay_below(server);
    // SIGTERM, then the exit (code 0) waited for within the bound (20 s).
    server.stop();
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace stop_loop_tests
