// Team events as real WebSocket clients on loopback receive them: names and
// payload keys in byte order, the order of one run's events, nothing after
// the run settled, and in normal mode nothing for another user's sockets.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/team_run.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

namespace asio = boost::asio;
using http::testing::WsClient;
using testing::run_to_end;

// Hands every event straight to the registry of connected clients, as the
// application's bridge from the event bus does.
class ToWebSocketClients final : public realtime::EventBroadcaster {
 public:
  // Shares ownership of the registry with the server's handler state, so a message handed in here
  // goes to the sockets that connected through "/ws".
  explicit ToWebSocketClients(std::shared_ptr<realtime::WebSocketManager> manager)
      : manager_(std::move(manager)) {}
  void broadcast(api_types::WebSocketMessage message) override { manager_->broadcast_all(message); }

 private:
  std::shared_ptr<realtime::WebSocketManager> manager_;
};

// A "/ws" server in normal mode: the token names the user ("alice" is
// user-alice).
class TeamEventsOverWebSocket : public ::testing::Test {
 protected:
  // The handler state is filled in before the route is added, and the route before the server
  // starts, so the first client already meets the token rules and the registry that the tests
  // count clients in.
  void SetUp() override {
    auto state = std::make_shared<realtime::WsHandlerState>();
    state->manager = manager;
    state->router = std::make_shared<realtime::NoopMessageRouter>();
    // Two tokens are accepted. With the prefix added below, "alice" becomes "user-alice", the same
    // id the tests hand to the team code as the owner; the two spellings must stay in step or no
    // team event reaches her socket.
    state->token_validator = [](const std::string& token) { return token == "alice" || token == "bob"; };
    // The token travels in the sub-protocol header. A missing header gives nullopt, which is kept
    // apart from a header that is there but empty.
    state->token_extractor = [](const http::Headers& headers) -> std::optional<std::string> {
      auto value = headers.get("sec-websocket-protocol");
      if (!value) return std::nullopt;
      return std::string(*value);
    };
    state->user_of_token = [](const std::string& token) { return "user-" + token; };
    auto router = std::make_shared<http::Router>();
    realtime::add_ws_route(*router, std::shared_ptr<const realtime::WsHandlerState>(state));
    // Port 0 lets the system pick a free port, so the real number is known only after the bind and
    // has to be read through port().
    auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
  }
  void TearDown() override { rt.block_on(server->shutdown()); }

  unsigned short port() const { return server->local_endpoint().port(); }
  // The next frame of a client, parsed.
  static Json next(WsClient& client) {
    // No frame and a frame that is not JSON both end as a null value, so a caller's comparison of
    // "name" fails in either case.
    auto text = client.receive();
    return text ? common::json::parse(*text).value_or(Json()) : Json();
  }

  // Declared first and so destroyed last: the server below runs on this runtime's executor.
  common::async::Runtime rt{2};
  std::shared_ptr<realtime::WebSocketManager> manager = std::make_shared<realtime::WebSocketManager>();
  // Built from `manager`, so it has to stay declared after it; members are initialised in
  // declaration order.
  std::shared_ptr<ToWebSocketClients> events = std::make_shared<ToWebSocketClients>(manager);
  std::shared_ptr<http::Server> server;
};

TEST_F(TeamEventsOverWebSocket, OneRunReachesItsOwnerInOrderAndNobodyElse) {
  WsClient alice(port(), "/ws", {{"sec-websocket-protocol", "alice"}});
  WsClient bob(port(), "/ws", {{"sec-websocket-protocol", "bob"}});
  // A broadcast goes to the clients registered at that moment. Without this wait the first events
  // could be sent before a socket is in the registry, and the frame order checked below would not
  // hold.
  ASSERT_TRUE(common::testing::wait_until([&] { return manager->client_count() == 2; }));

  auto emitter = std::make_shared<TeamEventEmitter>("t1", events, std::optional<std::string>("user-alice"));
  TeamRunManager runs("t1", emitter);
  auto ack = run_to_end(runs.accept_user_message("m1", "lead", TeammateRole::Lead, false)).value();
  // The wake has to be recorded before it can be claimed, and the claim returns the reservation
  // whose id the start of the child needs.
  ASSERT_TRUE(run_to_end(runs.record_pending_wake("lead", TeammateRole::Lead, TeamWakeSource::UserMessage)));
  auto reservation = run_to_end(runs.claim_wake_for_turn("lead", "c-lead", TeammateRole::Lead)).value();
  ActiveChildTurn child{ack.team_run_id, "lead", TeammateRole::Lead, "c-lead", "turn-1"};
  run_to_end(runs.record_child_started(reservation.reservation_id, child));
  // The run's one child ends with no wake pending, which settles the run: the completed turn is
  // followed by team.runCompleted without a further call.
  run_to_end(runs.record_child_completed("lead", "turn-1", TeamRunStatus::Completed));
  // After the settle nothing more of this run is published.
  run_to_end(runs.maybe_complete());
  // The same turn reported completed again, then cancelled. An event from either would take the
  // place of the marker as alice's eighth frame.
  run_to_end(runs.record_child_completed("lead", "turn-1", TeamRunStatus::Completed));
  run_to_end(runs.record_child_cancelled(child));
  // Sent through the registry without the emitter, so it is bound to no user and both sockets get
  // it. Waiting for this known last frame shows that nothing came before it, with no need for a
  // timeout.
  manager->broadcast_all(api_types::WebSocketMessage::make("test.marker", Json::object()));

  const char* expected[] = {
      "team.runAccepted",      "team.runUpdated",         "team.runUpdated",   "team.runStarted",
      "team.childTurnStarted", "team.childTurnCompleted", "team.runCompleted", "test.marker"};
  std::vector<std::string> frames;
  for (const char* name : expected) {
    // A missing frame becomes an empty text and is still pushed, so frames[0] and frames[4] exist
    // below even after a failed expectation.
    auto text = alice.receive().value_or("");
    frames.push_back(text);
    EXPECT_EQ(common::json::parse(text).value_or(Json())["name"], name) << text;
  }
  // The whole text is compared, because parsing would hide the key order. In the format string a
  // doubled brace is a literal one and the single pair takes the run id. The counts are 0 since
  // the wake is recorded after the accept.
  EXPECT_EQ(frames[0], fmt::format(R"({{"name":"team.runAccepted","data":{{"active_child_count":0,)"
                                   R"("pending_wake_count":0,"starting_child_count":0,"status":"accepted",)"
                                   R"("target_role":"lead","target_slot_id":"lead","team_id":"t1",)"
                                   R"("team_run_id":"{}"}}}})",
                                   ack.team_run_id));
  EXPECT_EQ(frames[4], fmt::format(R"({{"name":"team.childTurnStarted","data":{{"conversation_id":"c-lead",)"
                                   R"("role":"lead","slot_id":"lead","status":"running","team_id":"t1",)"
                                   R"("team_run_id":"{}","turn_id":"turn-1"}}}})",
                                   ack.team_run_id));
  // Bob's first frame is the marker: none of alice's team events reached him.
  EXPECT_EQ(next(bob)["name"], "test.marker");
}

TEST_F(TeamEventsOverWebSocket, AgentEventsCarryTheirPayloads) {
  WsClient alice(port(), "/ws", {{"sec-websocket-protocol", "alice"}});
  ASSERT_TRUE(common::testing::wait_until([&] { return manager->client_count() == 1; }));
  testing::TeamDatabase db;
  TeammateManager team("t1",
                       {TeamAgent{"lead", "Lead", TeammateRole::Lead, "c0", "claude", "m", {}, {}, {}, {}}},
                       std::make_shared<Mailbox>(db.repository), std::make_shared<TaskBoard>(db.repository),
                       events, "user-alice");
  // The four changes are made first and their frames read afterwards, so the checks also pin the
  // order in which the events arrive.
  ASSERT_TRUE(run_to_end(team.set_status("lead", TeammateStatus::Working)));
  run_to_end(
      team.add_agent(TeamAgent{"s1", "Ann", TeammateRole::Teammate, "c1", "codex", "", {}, {}, {}, {}}));
  ASSERT_TRUE(run_to_end(team.rename_agent("s1", "Anna")));
  ASSERT_TRUE(run_to_end(team.remove_agent("s1")));
  EXPECT_EQ(
      alice.receive(),
      R"({"name":"team.agentStatusChanged","data":{"slot_id":"lead","status":"working","team_id":"t1"}})");
  // The empty model stays in the payload as an empty text instead of being left out.
  EXPECT_EQ(
      alice.receive(),
      R"({"name":"team.agentSpawned","data":{"agent":{"backend":"codex","conversation_id":"c1","model":"",)"
      R"("name":"Ann","pending_confirmations":0,"role":"teammate","slot_id":"s1"},"team_id":"t1"}})");
  EXPECT_EQ(alice.receive(),
            R"({"name":"team.agentRenamed","data":{"name":"Anna","slot_id":"s1","team_id":"t1"}})");
  EXPECT_EQ(alice.receive(), R"({"name":"team.agentRemoved","data":{"slot_id":"s1","team_id":"t1"}})");
}

}  // namespace
}  // namespace mirbex::team
