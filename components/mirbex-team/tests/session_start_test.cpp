// Starting a team's session: once however many callers race, the phases
// clients see, the lead left alone when asked, new tokens at every start,
// and a failed start that leaves nothing running.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "mirbex/common/testing/loopback.hpp"
#include "running_team_harness.hpp"

namespace mirbex::team {
namespace {

using common::testing::wait_until;

class TeamStartTest : public testing::RunningTeamHarness {
 protected:
  // Whether `token` authenticates `slot` at `port`.
  bool authenticates(std::uint16_t port, const std::string& slot, const std::string& token) {
    testing::McpTestClient client(port);
    return client.initialize(1, slot, token).contains("result");
  }
  Json last_status(const std::string& phase) {
    Json found;
    for (const auto& m : events->take()) {
      if (m.name == "team.mcpStatus" && m.data["phase"] == phase) found = m.data;
    }
    return found;
  }
};

TEST_F(TeamStartTest, TenCallersStartTheSessionOnce) {
  create_team(testing::crew_row());
  std::vector<std::future<TeamResult<void>>> calls;
  calls.reserve(10);
  for (int i = 0; i < 10; ++i) {
    calls.push_back(boost::asio::co_spawn(runtime.executor(), service->ensure_session_inner("t1", false),
                                          boost::asio::use_future));
  }
  for (auto& call : calls) {
    auto result = call.get();
    EXPECT_TRUE(result) << result.error().to_string();
  }
  started_.push_back("t1");
  EXPECT_EQ(take_phases(), (std::vector<std::string>{"tcp_ready", "session_injecting", "session_ready"}));
  EXPECT_EQ(provisioning->count("warmup"), 2U);
  EXPECT_EQ(provisioning->count("patch"), 2U);
  // Running already: nothing more happens.
  ASSERT_NE(start("t1"), nullptr);
  EXPECT_TRUE(take_phases().empty());
  EXPECT_EQ(provisioning->count("warmup"), 2U);
}

TEST_F(TeamStartTest, PhasesOfANormalStartAndOfOneThatSkipsTheLead) {
  create_team(testing::crew_row());
  auto session = start("t1", true);
  ASSERT_NE(session, nullptr);
  auto messages = events->take();
  std::vector<Json> statuses;
  for (auto& m : messages) {
    if (m.name == "team.mcpStatus") statuses.push_back(m.data);
  }
  ASSERT_EQ(statuses.size(), 3U);
  EXPECT_EQ(common::json::to_text(statuses[0]),
            fmt::format(R"({{"phase":"tcp_ready","port":{},"slot_id":"","team_id":"t1"}})",
                        session->mcp()->port()));
  EXPECT_EQ(common::json::to_text(statuses[1]),
            R"({"phase":"session_injecting","slot_id":"","team_id":"t1"})");
  EXPECT_EQ(common::json::to_text(statuses[2]),
            R"({"phase":"session_ready","server_count":1,"slot_id":"","team_id":"t1"})");
  // The lead has its settings but keeps its process; the teammate is rebuilt.
  EXPECT_EQ(provisioning->calls(),
            (std::vector<std::string>{"patch c-lead", "patch c-mate", "warmup c-mate"}));
  ASSERT_EQ(tasks->kills().size(), 1U);
  EXPECT_EQ(tasks->kills()[0].first, "c-mate");
  EXPECT_EQ(tasks->kills()[0].second, ai_agent::AgentKillReason::TeamMcpRebuild);
  const auto lead_config = provisioning->stdio_config("c-lead");
  ASSERT_TRUE(lead_config);
  EXPECT_EQ((*lead_config)["port"], session->mcp()->port());
  EXPECT_EQ((*lead_config)["binary_path"], "/opt/mirbex/mirbex-core");
}

TEST_F(TeamStartTest, ARestartedSessionHasNewTokensAndTheOldOnesAreRefused) {
  create_team(testing::crew_row());
  ASSERT_NE(start("t1"), nullptr);
  const Json first = provisioning->stdio_config("c-mate").value();
  const Json lead_first = provisioning->stdio_config("c-lead").value();
  const auto first_port = first["port"].get<std::uint16_t>();
  EXPECT_TRUE(authenticates(first_port, "mate", first["token"]));
  EXPECT_FALSE(authenticates(first_port, "lead", first["token"]));  // a slot's token is its own
  EXPECT_NE(first["token"], lead_first["token"]);

  stop("t1");
  EXPECT_TRUE(wait_until([&] { return !common::testing::loopback_port_open(first_port); }));
  ASSERT_NE(start("t1"), nullptr);
  const Json second = provisioning->stdio_config("c-mate").value();
  const auto second_port = second["port"].get<std::uint16_t>();
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_TRUE(authenticates(second_port, "mate", second["token"]));
  EXPECT_FALSE(authenticates(second_port, "mate", first["token"]));
  EXPECT_EQ(provisioning->count("warmup"), 4U);  // every slot rebuilt again
}

TEST_F(TeamStartTest, AFailedRebuildLeavesNothingRunningAndTheNextStartRedoesIt) {
  create_team(testing::crew_row(
      "t1",
      R"([{"slot_id":"lead","name":"Lead","role":"lead","conversation_id":"c-lead","backend":"claude","model":"m"},)"
      R"({"slot_id":"s2","name":"Two","role":"teammate","conversation_id":"c-s2","backend":"codex","model":"m"},)"
      R"({"slot_id":"s3","name":"Three","role":"teammate","conversation_id":"c-s3","backend":"codex","model":"m"}])"));
  provisioning->fail_warmup("c-s2");
  auto failed = runtime.block_on(service->ensure_session_inner("t1", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().to_string(),
      "Invalid request: failed to attach rebuilt agent s2: Invalid request: failed to warm up rebuilt agent "
      "s2: Invalid request: no agent program");
  EXPECT_EQ(take_phases(), (std::vector<std::string>{"tcp_ready", "session_injecting", "session_error:s2"}));
  EXPECT_EQ(service->find_session("t1"), nullptr);
  EXPECT_EQ(provisioning->count("warmup c-s3"), 0U);
  const auto port = provisioning->stdio_config("c-lead").value()["port"].get<std::uint16_t>();
  EXPECT_TRUE(wait_until([&] { return !common::testing::loopback_port_open(port); }));

  provisioning->clear_failures();
  ASSERT_NE(start("t1"), nullptr);
  EXPECT_EQ(provisioning->count("warmup c-s3"), 1U);
  EXPECT_EQ(provisioning->count("warmup c-lead"), 2U);
  EXPECT_NE(provisioning->stdio_config("c-lead").value()["port"].get<std::uint16_t>(), port);
}

TEST_F(TeamStartTest, MissingForeignAndEmptyTeams) {
  auto missing = runtime.block_on(service->ensure_session("nope", "u1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Team not found: nope");
  EXPECT_EQ(common::json::to_text(last_status("load_failed")),
            R"({"error":"team not found: nope","phase":"load_failed","slot_id":"","team_id":"nope"})");

  auto foreign = testing::crew_row("theirs");
  foreign.user_id = "u2";
  create_team(foreign);
  auto refused = runtime.block_on(service->ensure_session("theirs", "u1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TeamError::Kind::Forbidden);
  EXPECT_TRUE(take_phases().empty());

  create_team(testing::crew_row("empty", "[]"));
  auto session = start("empty");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(take_phases(), (std::vector<std::string>{"tcp_ready", "session_injecting", "session_ready"}));
  EXPECT_EQ(provisioning->count("warmup"), 0U);
}

// The mail a start finds unread (a welcome) and the user's first message
// after the start are answered by one turn when the message is on its way
// before the slot's loop takes a turn outside a run; when the turn was
// taken first, the message waits for it and is answered by a turn of its
// own that reads it. Both orders held open: a message on its way is held by
// the test, a turn by the parked turns.
class TeamFreeTurnTest : public TeamStartTest {
 protected:
  void SetUp() override {
    create_team(testing::crew_row());
    Mailbox mailbox(db.repository);
    auto welcome = runtime.block_on(
        mailbox.write("t1", "mate", "user", MailboxMessageType::Message, "Welcome aboard", std::nullopt));
    ASSERT_TRUE(welcome) << welcome.error().to_string();
  }
  std::future<TeamResult<api_types::team::TeamRunAckResponse>> send_to_mate(std::string text) {
    return boost::asio::co_spawn(
        runtime.executor(), service->send_message_to_agent("u1", "t1", "mate", std::move(text), std::nullopt),
        boost::asio::use_future);
  }
  bool run_settled(const std::shared_ptr<TeamSession>& session) {
    return wait_until([&] { return !runtime.block_on(session->run_manager()->active_run_id()); });
  }
};

TEST_F(TeamFreeTurnTest, AMessageOnItsWayFirstIsAnsweredWithTheMailLeftInOneTurn) {
  auto on_its_way = service->free_turns("t1")->deliver();
  auto session = start("t1");  // the start signals every slot's loop
  ASSERT_NE(session, nullptr);
  // The mate's loop has looked at the welcome (and left it, or taken a turn).
  ASSERT_TRUE(wait_until([&] {
    return service->free_turns("t1")->left_to_messages() == 1 || !turns->requests_for("mate").empty();
  }));
  auto sent = send_to_mate("First words");
  ASSERT_TRUE(wait_until([&] { return turns->requests_for("mate").size() == 1; }));
  turns->release();
  auto ack = sent.get();
  ASSERT_TRUE(ack) << ack.error().to_string();
  { auto done = std::move(on_its_way); }
  ASSERT_TRUE(run_settled(session));
  const auto requests = turns->requests_for("mate");
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].team_run_id);
  EXPECT_NE(requests[0].prompt.find("Welcome aboard"), std::string::npos) << requests[0].prompt;
  EXPECT_NE(requests[0].prompt.find("First words"), std::string::npos) << requests[0].prompt;
}

TEST_F(TeamFreeTurnTest, AMessageSentDuringATurnOutsideARunIsAcceptedAtOnceAndGetsItsOwnTurn) {
  auto session = start("t1");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(wait_until([&] { return turns->requests_for("mate").size() == 1; }));
  // The send is answered while the turn outside the run still holds its
  // model's answer: it waits for that turn's read of the mail, never for
  // the turn.
  auto sent = send_to_mate("First words");
  auto ack = sent.get();
  ASSERT_TRUE(ack) << ack.error().to_string();
  EXPECT_EQ(service->free_turns("t1")->under_way(), 0U);
  EXPECT_EQ(turns->requests_for("mate").size(), 1U);
  turns->release();
  ASSERT_TRUE(wait_until([&] { return turns->requests_for("mate").size() == 2; }));
  ASSERT_TRUE(run_settled(session));
  const auto requests = turns->requests_for("mate");
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[0].team_run_id);
  EXPECT_NE(requests[0].prompt.find("Welcome aboard"), std::string::npos) << requests[0].prompt;
  EXPECT_EQ(requests[0].prompt.find("First words"), std::string::npos) << requests[0].prompt;
  EXPECT_TRUE(requests[1].team_run_id);
  EXPECT_NE(requests[1].prompt.find("First words"), std::string::npos) << requests[1].prompt;
  EXPECT_EQ(requests[1].prompt.find("Welcome aboard"), std::string::npos) << requests[1].prompt;
}

}  // namespace
}  // namespace mirbex::team
