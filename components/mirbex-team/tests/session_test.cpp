// The team session service over a real database file: the owner check, the
// map of running sessions, stopping, and the token each slot gets for the
// session's MCP endpoint.

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/team/service.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using testing::RecordingEvents;
using testing::run_to_end;

// Takes the place of a session's MCP endpoint without opening a socket: it reports the port it was
// given and counts its stops, so a test can tell whether a session was shut down and how often.
class FakeEndpoint final : public TeamMcpEndpoint {
 public:
  explicit FakeEndpoint(std::uint16_t port) : port_(port) {}
  std::uint16_t port() const override { return port_; }
  boost::asio::awaitable<void> stop() override {
    // An asio awaitable starts suspended, so the count rises only once stop() is awaited; a call
    // whose result is dropped counts nothing.
    ++stops;
    co_return;
  }
  std::atomic<int> stops{0};

 private:
  std::uint16_t port_;
};

// The agents text goes into the row unparsed, which lets a test store a team whose agents cannot
// be read.
db::TeamRow owned_team_row(std::string id, std::string user, std::string agents) {
  db::TeamRow row;
  row.id = std::move(id);
  row.user_id = std::move(user);
  // Reads row.id, since id has been moved from by now.
  row.name = "Team " + row.id;
  row.workspace_mode = "shared";
  row.agents = std::move(agents);
  row.agents_version = "1";
  return row;
}

class TeamSessionTest : public ::testing::Test {
 protected:
  // Leaves three teams: t1 of u1, t2 of u2, and one of u1 whose agents are not JSON. Storing the
  // last one must succeed; its error appears only when the team is loaded.
  void SetUp() override {
    const std::string agents =
        R"([{"slot_id":"lead","name":"Lead","role":"lead","conversation_id":"c1","backend":"claude","model":"m"}])";
    ASSERT_TRUE(run_to_end(db.repository->create_team(owned_team_row("t1", "u1", agents))));
    ASSERT_TRUE(run_to_end(db.repository->create_team(owned_team_row("t2", "u2", agents))));
    ASSERT_TRUE(run_to_end(db.repository->create_team(owned_team_row("broken", "u1", "not json"))));
  }

  // A session assembled as the session start assembles it.
  std::shared_ptr<TeamSession> start(const std::string& team_id, std::uint16_t port,
                                     std::filesystem::path exe = "/opt/mirbex/mirbex-core") {
    // Loads as u1, so team_id must name a readable team of that user: EXPECT only records a
    // failure, and the team is dereferenced below.
    auto team = run_to_end(service->load_owned_team(team_id, "u1"));
    EXPECT_TRUE(team) << team.error().to_string();
    auto mailbox = std::make_shared<Mailbox>(db.repository);
    auto board = std::make_shared<TaskBoard>(db.repository);
    // The scheduler shares its mailbox and board with the session, and it has to exist before the
    // run manager, which is built on its emitter.
    auto scheduler = std::make_shared<TeammateManager>(team_id, team->agents, mailbox, board, events, "u1");
    // Replaces the member at each call, so a test that starts twice must copy the first endpoint
    // to check it later.
    endpoint = std::make_shared<FakeEndpoint>(port);
    TeamSession::Parts parts{
        .team = *team,
        .user_id = "u1",
        .mcp = endpoint,
        .slot_tokens = std::make_shared<SlotTokens>(),
        .mailbox = mailbox,
        .task_board = board,
        .scheduler = scheduler,
        .run_manager = std::make_shared<TeamRunManager>(team_id, scheduler->emitter()),
        .events = events,
        .backend_executable = std::move(exe),
        .service = service,
    };
    // The session is not registered here; the service finds it only after register_session.
    return std::make_shared<TeamSession>(std::move(parts));
  }

  testing::TeamDatabase db;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Built from db and events, so it must stay declared after them.
  std::shared_ptr<TeamSessionService> service =
      TeamSessionService::create({.teams = db.repository, .events = events});
  std::shared_ptr<FakeEndpoint> endpoint;
};

TEST_F(TeamSessionTest, OwnerCheck) {
  struct Case {
    std::string team_id, user_id, error;  // error empty: the team comes back
  };
  // The third row shows that user ids are compared with their case: U1 is not u1.
  const Case cases[] = {
      {"t1", "u1", ""},
      {"t2", "u1", "Forbidden: team t2 is not owned by current user"},
      {"t1", "U1", "Forbidden: team t1 is not owned by current user"},
      {"nope", "u1", "Team not found: nope"},
      {"broken", "u1", ""},  // only the prefix is fixed; checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team_id + "/" + c.user_id);
    auto team = run_to_end(service->load_owned_team(c.team_id, c.user_id));
    if (c.team_id == "broken") {
      ASSERT_FALSE(team);
      // The user does own this row, so the load passes the owner check and fails on the agents
      // text.
      EXPECT_EQ(team.error().kind(), TeamError::Kind::Json);
      EXPECT_TRUE(team.error().to_string().starts_with("JSON error: team broken: "))
          << team.error().to_string();
    } else if (c.error.empty()) {
      ASSERT_TRUE(team) << team.error().to_string();
      // Only the t1 row reaches this branch, so its id can be written out.
      EXPECT_EQ(team->id, "t1");
      ASSERT_EQ(team->agents.size(), 1u);
      EXPECT_EQ(team->agents[0].slot_id, "lead");
    } else {
      ASSERT_FALSE(team);
      EXPECT_EQ(team.error().to_string(), c.error);
    }
  }
}

// A running session gives other users no way in: both loading and stopping are refused for u2, and
// the refused stop leaves the session registered and its endpoint untouched.
TEST_F(TeamSessionTest, ForeignTeamStaysForbiddenWhileItsSessionRuns) {
  ASSERT_TRUE(service->register_session(start("t1", 4100)));
  auto team = run_to_end(service->load_owned_team("t1", "u2"));
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().to_string(), "Forbidden: team t1 is not owned by current user");
  auto stopped = run_to_end(service->stop_session("t1", "u2"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), TeamError::Kind::Forbidden);
  EXPECT_NE(service->find_session("t1"), nullptr);
  EXPECT_EQ(endpoint->stops, 0);
}

TEST_F(TeamSessionTest, LookupsSeeOnlyRunningSessions) {
  // A team with no running session gives an empty result, not an error, although t1 exists in the
  // database.
  EXPECT_EQ(service->get_session_user_id("t1"), std::nullopt);
  EXPECT_EQ(service->get_session_scheduler("t1"), nullptr);

  auto session = start("t1", 4100);
  ASSERT_TRUE(service->register_session(session));
  EXPECT_EQ(service->get_session_user_id("t1"), "u1");
  // Compares pointers: the lookup hands out the session's own scheduler, not another one for the
  // same team.
  EXPECT_EQ(service->get_session_scheduler("t1"), session->scheduler());
  EXPECT_EQ(service->get_session_user_id("t2"), std::nullopt);

  // A running session is never replaced.
  auto second = start("t1", 4200);
  // Registration reports the refusal through its result, so a caller must check it before using
  // the session it built.
  EXPECT_FALSE(service->register_session(second));
  EXPECT_EQ(service->find_session("t1"), session);
}

TEST_F(TeamSessionTest, StopRemovesTheSessionAndStopsItsEndpointOnce) {
  common::testing::LogCapture log("mirbex_team::session");
  auto session = start("t1", 4100);
  // Kept because the start at the end of the test puts a new endpoint in the member.
  auto first_endpoint = endpoint;
  ASSERT_TRUE(service->register_session(session));

  ASSERT_TRUE(run_to_end(service->stop_session("t1", "u1")));
  EXPECT_EQ(service->find_session("t1"), nullptr);
  EXPECT_EQ(service->get_session_user_id("t1"), std::nullopt);
  EXPECT_EQ(first_endpoint->stops, 1);
  EXPECT_EQ(log.count("TeamSession stopping team_id=t1"), 1);

  // Stopping again, or a team that never ran, succeeds and stops nothing more.
  ASSERT_TRUE(run_to_end(service->stop_session("t1", "u1")));
  // Takes no user and so makes no owner check; with no session left it has nothing to stop.
  run_to_end(service->stop_session_unchecked("t1"));
  EXPECT_EQ(first_endpoint->stops, 1);
  // An unknown team fails the owner check.
  EXPECT_EQ(run_to_end(service->stop_session("nope", "u1")).error().to_string(), "Team not found: nope");

  // A task that still holds the stopped session may go on using it.
  EXPECT_EQ(session->team_id(), "t1");
  // The team can start again, with a new session.
  ASSERT_TRUE(service->register_session(start("t1", 4200)));
  // The old session is still held here, so the new one cannot have its address and the comparison
  // really tells them apart.
  EXPECT_NE(service->find_session("t1"), session);
}

TEST_F(TeamSessionTest, EachSlotGetsItsOwnTokenForTheSessionsEndpoint) {
  auto session = start("t1", 4100, "/opt/mirbex/mirbex-core");
  const auto lead = session->mcp_stdio_config("lead");
  EXPECT_EQ(lead.team_id, "t1");
  EXPECT_EQ(lead.slot_id, "lead");
  EXPECT_EQ(lead.port, 4100);
  EXPECT_EQ(lead.binary_path, "/opt/mirbex/mirbex-core");
  EXPECT_EQ(lead.token.size(), 36u);

  // The same slot again: the same token; another slot: the same port, another token.
  EXPECT_EQ(session->mcp_stdio_config("lead"), lead);
  const auto other = session->mcp_stdio_config("s-unknown");  // not checked against the team's slots
  EXPECT_EQ(other.slot_id, "s-unknown");
  EXPECT_EQ(other.port, lead.port);
  EXPECT_NE(other.token, lead.token);

  // A slot authenticates only with its own token.
  const auto& tokens = *session->slot_tokens();
  EXPECT_TRUE(tokens.verify("lead", lead.token));
  EXPECT_TRUE(tokens.verify("s-unknown", other.token));
  // Both tokens are valid in this session, but each is tied to its slot: swapping them is refused
  // in both directions.
  EXPECT_FALSE(tokens.verify("lead", other.token));
  EXPECT_FALSE(tokens.verify("s-unknown", lead.token));
  // The first 35 of the token's 36 characters: a matching prefix is not enough.
  EXPECT_FALSE(tokens.verify("lead", lead.token.substr(0, 35)));
  EXPECT_FALSE(tokens.verify("lead", ""));
  // A slot that never asked for a configuration has no token, so even another slot's valid one is
  // refused.
  EXPECT_FALSE(tokens.verify("never-issued", lead.token));

  // A later session of the same team issues new tokens.
  auto later = start("t1", 4200);
  // Each start() builds a fresh SlotTokens, so nothing issued by the earlier session carries over,
  // even for the same team and slot.
  EXPECT_NE(later->mcp_stdio_config("lead").token, lead.token);
  EXPECT_FALSE(later->slot_tokens()->verify("lead", lead.token));
}

TEST_F(TeamSessionTest, BackendPathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  auto session = start("t1", 4100, std::filesystem::path(std::string("/opt/m\xff\xfe/core")));
  // The bytes FF and FE can never occur in UTF-8. Each becomes its own U+FFFD, written EF BF BD,
  // so two bad bytes turn into six and the rest of the path is unchanged.
  EXPECT_EQ(session->mcp_stdio_config("lead").binary_path, "/opt/m\xEF\xBF\xBD\xEF\xBF\xBD/core");
}

TEST_F(TeamSessionTest, SessionsHoldTheServiceWithoutKeepingItAlive) {
  auto session = start("t1", 4100);
  EXPECT_EQ(session->service(), service);
  // The fixture held the last owning pointer. The session's own reference does not count as one,
  // so service() gives null from here on and its callers must allow for that.
  service.reset();
  EXPECT_EQ(session->service(), nullptr);
}

TEST_F(TeamSessionTest, PerTeamLocksAreMadeOnceAndKept) {
  // Locks are compared by identity: callers exclude each other only if they are given the same
  // object for the same team.
  auto start_lock = service->start_lock("t1");
  EXPECT_EQ(service->start_lock("t1"), start_lock);
  EXPECT_NE(service->start_lock("t2"), start_lock);
  // One team has two separate locks, so holding the start lock does not hold the roster lock.
  EXPECT_NE(service->roster_lock("t1"), start_lock);
  EXPECT_EQ(service->roster_lock("t1"), service->roster_lock("t1"));
}

}  // namespace
}  // namespace mirbex::team
