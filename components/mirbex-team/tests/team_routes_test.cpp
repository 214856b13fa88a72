// The /api/teams routes over loopback HTTP on a real database file: every
// route's refusals, the team records, creation, rename and removal with their
// events, agent renames, the session mode, messages and run cancels on a
// running team.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/invalid_body.hpp"
#include "mirbex/team/routes.hpp"
#include "team_service_fakes.hpp"
#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An MCP endpoint with no socket behind it: it names a fixed port and its stop completes at once.
// It fills the mcp part of the session that run() builds by hand, so that part neither opens
// anything nor has to be waited for.
class RoutesEndpoint final : public TeamMcpEndpoint {
 public:
  std::uint16_t port() const override { return 4100; }
  boost::asio::awaitable<void> stop() override { co_return; }
};

// Each test gets a fresh runtime, database, service and HTTP server. Requests go through send(),
// while checks on what was stored or emitted read db, events, conversations, shown and cancels
// directly. These are the same objects the service was built with, so both sides see one state.
class TeamRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    // The caller is named by a header here; the server's own layer reads a session.
    auto as_user = [](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Response> {
      // A request without the header goes on with no CurrentUser inserted. send() sets the header
      // on every request, with u1 as the default user. The one text serves as both values of
      // CurrentUser, so a user's id in these tests is the header's text.
      if (auto user = request.headers.get("x-test-user"))
        request.extensions.insert(auth::CurrentUser{std::string(*user), std::string(*user)});
      co_return co_await next(request);
    };
    // The user layer goes on the team group and the error layer on the whole router. Both are in
    // place before start() hands the router to the server.
    team_routes(router->group(TeamRouterState{service}).layer(as_user));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port, so several test processes can run side by side. The
    // number it picked is read back from the server below and is the one send() connects to.
    auto bound = http::Server::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
    // One conversation for each of two users. CreateRefusals asks for c-other as u1 and expects
    // the answer for a conversation that does not exist, not one that tells of another owner.
    conversations->add("c-own", "u1");
    conversations->add("c-other", "u2");
  }
  // Runs while all members still exist: the shutdown needs the runtime to carry its coroutine, and
  // requests still being served may use the service.
  void TearDown() override { runtime.block_on(server->shutdown()); }

  http::testing::Reply send(std::string method, std::string target, std::string body = {},
                            std::string user = "u1", std::string type = "application/json") {
    // The type is a separate header only when it is not empty. An empty type therefore sends no
    // Content-Type at all, which the "cancel without a body" case depends on.
    Headers headers = {{"x-test-user", user}};
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return http::testing::send_request(port, std::move(method), std::move(target), std::move(body), headers);
  }
  // A body that is not JSON is recorded as a failure with its text, and a null Json is returned in
  // its place. The caller's own comparisons then fail too, instead of the test reading through an
  // empty result.
  Json json_of(const http::testing::Reply& reply) {
    auto parsed = common::json::parse(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : Json();
  }
  // A team of a lead and a teammate, created through the route.
  Json create(std::string name = "Alpha") {
    // The roles sent are wrong on purpose, "teammate" for the first agent and "x" for the second:
    // CreateReadRenameAndRemove checks that the position decides them. The name is pasted into the
    // JSON as it is, so it must not hold quotes or backslashes.
    auto reply =
        send("POST", "/api/teams",
             R"({"name":")" + name +
                 R"(","agents":[{"name":"Lead","role":"teammate","backend":"claude","model":"m1"},)"
                 R"({"name":"Mate","role":"x","backend":"codex","model":"m2","custom_agent_id":null}]})");
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json_of(reply)["data"];
  }
  // The stored team running as the session start would run it (no loops).
  std::shared_ptr<TeamSession> run(const std::string& team_id) {
    // The team is loaded as u1, so this works for teams made by create(), which sends as u1.
    auto team = runtime.block_on(service->load_owned_team(team_id, "u1"));
    // EXPECT rather than ASSERT, because gtest's fatal checks return with no value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(team);
    auto mailbox = std::make_shared<Mailbox>(db.repository);
    auto board = std::make_shared<TaskBoard>(db.repository);
    // The scheduler gets the same mailbox and board as the session, and must exist before the run
    // manager, which takes its emitter. The mailbox and board work on the test's own repository,
    // so a test can read a message the session wrote with db.repository->peek_unread.
    auto scheduler = std::make_shared<TeammateManager>(team_id, team->agents, mailbox, board, events, "u1");
    TeamSession::Parts parts{.team = *team,
                             .user_id = "u1",
                             .mcp = std::make_shared<RoutesEndpoint>(),
                             .slot_tokens = std::make_shared<SlotTokens>(),
                             .mailbox = mailbox,
                             .task_board = board,
                             .scheduler = scheduler,
                             .run_manager = std::make_shared<TeamRunManager>(team_id, scheduler->emitter()),
                             .events = events,
                             .turn_cancellation = cancels,
                             .projection_store = shown,
                             .service = service};
    auto session = std::make_shared<TeamSession>(std::move(parts));
    // From here on find_session and the routes meet this session, so message, cancel and rename
    // requests do not have to start one. A start would fail in this fixture, as
    // MessagesOpenAndJoinRuns shows.
    EXPECT_TRUE(service->register_session(session));
    return session;
  }

  // Members are built in the order written and destroyed in reverse. The runtime stands first so
  // that it outlives the server, the service and all else that may have work on it.
  common::async::Runtime runtime{2};
  testing::TeamDatabase db;
  std::shared_ptr<testing::FakeConversations> conversations = std::make_shared<testing::FakeConversations>();
  std::shared_ptr<testing::CancelRecorder> cancels = std::make_shared<testing::CancelRecorder>();
  std::shared_ptr<testing::ShownMessages> shown = std::make_shared<testing::ShownMessages>();
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  // Built from the members above, so it must stay below them. One FakeConversations object is both
  // the provisioning and the lookup, which lets a conversation made for a team be found again by
  // get(). No worker_tasks are given here; the removal test copies these deps and adds its own.
  std::shared_ptr<TeamSessionService> service = TeamSessionService::create(
      {.teams = db.repository,
       .providers = std::make_shared<db::SqliteProviderRepository>(*db.database, db::OptionalDataKey{}),
       .provisioning = conversations,
       .events = events,
       .turn_cancellation = cancels,
       .lookup = conversations});
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(TeamRoutesTest, BodyRefusalsComeBeforeAnyLookup) {
  namespace ht = mirbex::http::testing;
  const auto invalid = ht::invalid_body_reply;
  // The whole body is compared as text, so the order of the keys counts as well as their values.
  const std::string media =
      R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})";
  // The cases about one team aim at "nope", which does not exist. If a route looked the team up
  // first, the answer would be "Team not found: nope" instead of the refusal expected here. The
  // media type comes before the content: a good rename body sent as text/plain, and a cancel with
  // neither body nor type, both get the media answer.
  struct Case {
    const char* name;
    std::string method, target, body, type;
    std::string reply;
  } cases[] = {
      {"create as text", "POST", "/api/teams", R"({"name":"a","agents":[]})", "text/plain", media},
      {"create, duplicated key", "POST", "/api/teams", R"({"name":"a","name":"b","agents":[]})",
       "application/json", invalid("name", ht::kGivenOnce)},
      {"create without agents", "POST", "/api/teams", R"({"name":"a"})", "application/json",
       invalid("agents", ht::kRequired)},
      {"create, agent without model", "POST", "/api/teams",
       R"({"name":"a","agents":[{"name":"L","role":"lead","backend":"claude"}]})", "application/json",
       invalid("agents[0].model", ht::kRequired)},
      {"rename without name", "PATCH", "/api/teams/nope/name", "{}", "application/json",
       invalid("name", ht::kRequired)},
      {"rename as text, unknown team", "PATCH", "/api/teams/nope/name", R"({"name":"x"})", "text/plain",
       media},
      {"message without content", "POST", "/api/teams/nope/messages", R"({"files":[]})", "application/json",
       invalid("content", ht::kRequired)},
      {"cancel without a body", "POST", "/api/teams/nope/runs/r1/cancel", "", "", media},
      {"child cancel, reason not a text", "POST", "/api/teams/nope/runs/r1/agents/s1/cancel",
       R"({"reason":1})", "application/json", invalid("reason", "a string")},
      {"mode without mode", "POST", "/api/teams/nope/session-mode", "{}", "application/json",
       invalid("mode", ht::kRequired)},
      {"add agent without backend", "POST", "/api/teams/nope/agents",
       R"({"name":"n","role":"teammate","model":"m"})", "application/json",
       invalid("backend", ht::kRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.target, c.body, "u1", c.type);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST_F(TeamRoutesTest, CreateRefusals) {
  common::testing::TempDir folder;
  // The parent folder is made for this test and the child never is, so the path is certain to be
  // absent on any machine. The folder object stays alive until the requests are done.
  const std::string missing = (folder.path / "missing").string();
  // "nope" and "remote" are both refused, but with different texts: the first is a backend nobody
  // knows, the second one that is known and no longer taken. A workspace of blanks also has its
  // own answer, apart from a path that cannot be found.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no agents", R"({"name":"a","agents":[]})", 400, "at least one agent is required"},
      {"unknown backend", R"({"name":"a","agents":[{"name":"L","role":"lead","backend":"nope","model":""}]})",
       400, "unsupported backend: nope"},
      {"retired backend",
       R"({"name":"a","agents":[{"name":"L","role":"lead","backend":"remote","model":""}]})", 400,
       "This agent type is no longer supported for new conversations."},
      {"blank workspace",
       R"({"name":"a","workspace":"   ","agents":[{"name":"L","role":"lead","backend":"claude","model":""}]})",
       400, "Workspace directory is empty"},
      {"missing workspace",
       R"({"name":"a","workspace":")" + missing +
           R"(","agents":[{"name":"L","role":"lead","backend":"claude","model":""}]})",
       400, "Workspace path is unavailable."},
      {"another user's conversation",
       R"({"name":"a","agents":[{"name":"L","role":"lead","backend":"claude","model":"","conversation_id":"c-other"}]})",
       400, "conversation not found: c-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("POST", "/api/teams", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], c.error) << reply.body;
  }
  // A team without agents names the field, as every other field refusal does.
  EXPECT_EQ(json_of(send("POST", "/api/teams", R"({"name":"a","agents":[]})"))["details"]["field"], "agents");
  // Checked once after all seven refused requests: none of them left a team in the list or sent an
  // event.
  EXPECT_EQ(json_of(send("GET", "/api/teams"))["data"], Json::array());
  EXPECT_TRUE(events->take().empty());
}

// An agent of the built-in engine whose model no enabled provider offers
// could never run: the team is refused at creation (and such an agent when
// added) with the field named, and nothing is made. Once a provider offers
// the model, or one has the backend's name, the same request is taken.
TEST_F(TeamRoutesTest, AnEngineAgentNeedsAProviderOfferingItsModel) {
  // The check inside is fatal only for this lambda: on failure it returns from the lambda, and the
  // test itself goes on.
  const auto add_provider = [&](const std::string& id, const std::string& models, bool enabled) {
    ASSERT_TRUE(testing::add_provider(*db.database, id, models, enabled));
  };
  // Two ways to miss: "ghost" is offered, but by a disabled provider, and "m-known" is offered by
  // an enabled one, but the request below spells it "M-KNOWN". Both are refused, so the provider
  // must be enabled and the model must match in case.
  add_provider("p-off", R"(["ghost"])", false);
  add_provider("p-on", R"(["m-known"])", true);
  // No provider offers "m1", yet teams with this lead are created further down: the rule does not
  // touch an agent of the "claude" backend.
  const std::string lead = R"({"name":"L","role":"lead","backend":"claude","model":"m1"})";
  const auto engine = [](const std::string& backend, const std::string& model) {
    return R"({"name":"E","role":"teammate","backend":")" + backend + R"(","model":")" + model + R"("})";
  };
  const auto team_of = [](const std::string& agents) { return R"({"name":"a","agents":[)" + agents + "]}"; };
  // The index in the error is the agent's place in the request. The engine agent sent alone is
  // agents[0]; behind the lead it is agents[1].
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {team_of(engine("mirbex", "ghost")), "agents[0].model: no enabled provider offers the model 'ghost'"},
      {team_of(lead + "," + engine("mirbex", "M-KNOWN")),
       "agents[1].model: no enabled provider offers the model 'M-KNOWN'"},
      {team_of(lead + "," + engine("tolvrs", "")),
       "agents[1].model: no enabled provider offers the model ''"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto reply = send("POST", "/api/teams", c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], c.error) << reply.body;
    EXPECT_EQ(json_of(reply)["code"], "BAD_REQUEST");
    // The expected field is the error text up to its first colon. "agents[1].model: no enabled
    // provider..." gives "agents[1].model", so the message and the details must name the same
    // place.
    EXPECT_EQ(json_of(reply)["details"], (Json{{"field", c.error.substr(0, c.error.find(':'))}}))
        << reply.body;
  }
  // Two of the refused teams begin with a lead that is acceptable by itself. A count of 0 shows
  // that every agent is checked before a conversation is made for the first.
  EXPECT_EQ(conversations->created, 0);
  EXPECT_EQ(json_of(send("GET", "/api/teams"))["data"], Json::array());
  EXPECT_TRUE(events->take().empty());

  // Offered by an enabled provider, or a provider of the backend's name.
  add_provider("tolvrs", R"([])", false);
  // The "tolvrs" provider is disabled and lists no models, yet the model "anything" is now taken,
  // because a provider that goes by the backend's name is enough. The same backend was refused
  // above, before this row was added.
  for (const auto& agents : {lead + "," + engine("mirbex", "m-known"), engine("tolvrs", "anything")}) {
    SCOPED_TRACE(agents);
    auto reply = send("POST", "/api/teams", team_of(agents));
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  const auto team = create();
  const std::string added = "/api/teams/" + team["id"].get<std::string>() + "/agents";
  auto reply = send("POST", added, engine("mirbex", "ghost"));
  EXPECT_EQ(reply.status, 400) << reply.body;
  // Here the body is the agent itself, so the field is plain "model", with no agents[n] in front
  // as in the creation errors.
  EXPECT_EQ(json_of(reply)["error"], "model: no enabled provider offers the model 'ghost'") << reply.body;
  EXPECT_EQ(json_of(reply)["details"], (Json{{"field", "model"}})) << reply.body;
  EXPECT_EQ(send("POST", added, engine("mirbex", "m-known")).status, 201);
}

TEST_F(TeamRoutesTest, CreateReadRenameAndRemove) {
  auto team = create();
  const std::string id = team["id"];
  ASSERT_EQ(team["agents"].size(), 2u);
  EXPECT_EQ(team["agents"][0]["role"], "lead");  // the first slot leads whatever its role says
  EXPECT_EQ(team["agents"][1]["role"], "teammate");
  EXPECT_EQ(team["lead_agent_id"], team["agents"][0]["slot_id"]);
  EXPECT_FALSE(team.contains("workspace"));
  EXPECT_EQ(team["agents"][0]["pending_confirmations"], 0);
  EXPECT_FALSE(team["agents"][0].contains("status"));
  EXPECT_EQ(team["created_at"], team["updated_at"]);
  // The two list events come first; the session start (which cannot start
  // here: the service has no executor) reports after them.
  auto names = events->take_names();
  // At least two rather than exactly two, since the failing session start may add its own events
  // after them. The check also has to be fatal, as begin() + 2 below needs two elements.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"team.created", "team.listChanged"}));
  EXPECT_EQ(service->find_session(id), nullptr);
  // The result has two levels: the outer one says whether the query worked, the inner one whether
  // a row was found. The check below needs both before it reads the row.
  auto row = runtime.block_on(db.repository->get_team(id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->workspace_mode, "shared");
  EXPECT_EQ((*row)->agents_version, "1.0.1");
  // The row holds no mode although the lead's conversation was created with "bypassPermissions".
  // An absent mode in the row therefore does not mean that the conversations have none.
  EXPECT_EQ((*row)->session_mode, std::nullopt);
  const std::string lead_conversation = team["agents"][0]["conversation_id"];
  EXPECT_EQ(conversations->get(lead_conversation)->extra.value("session_mode", ""), "bypassPermissions");

  auto listed = json_of(send("GET", "/api/teams"));
  ASSERT_EQ(listed["data"].size(), 1u);
  // The whole record is compared, so the list must give every field just as the creation did, the
  // timestamps included.
  EXPECT_EQ(listed["data"][0], team);
  // A list holds only the caller's teams. For someone else it is empty, not forbidden, unlike the
  // requests below that name the team.
  EXPECT_EQ(json_of(send("GET", "/api/teams", "", "u2"))["data"], Json::array());

  // An unknown id answers 404, and a team that exists but belongs to someone else answers 403. The
  // cases with a body send a valid one, so the request gets past the body checks and the answer
  // comes from the team lookup.
  struct Case {
    const char* name;
    std::string method, target, body, user;
    int status;
    std::string error;
  } refusals[] = {
      {"unknown", "GET", "/api/teams/nope", "", "u1", 404, "Team not found: nope"},
      {"another user's", "GET", "/api/teams/" + id, "", "u2", 403, "Forbidden."},
      {"rename another user's", "PATCH", "/api/teams/" + id + "/name", R"({"name":"x"})", "u2", 403,
       "Forbidden."},
      {"remove another user's", "DELETE", "/api/teams/" + id, "", "u2", 403, "Forbidden."},
      {"session of another user's", "POST", "/api/teams/" + id + "/session", "", "u2", 403, "Forbidden."},
      {"stop another user's", "DELETE", "/api/teams/" + id + "/session", "", "u2", 403, "Forbidden."},
      {"mode of an unknown team", "POST", "/api/teams/nope/session-mode", R"({"mode":"yolo"})", "u1", 404,
       "Team not found: nope"},
      {"cancel on an unknown team", "POST", "/api/teams/nope/runs/r/cancel", "{}", "u1", 404,
       "Team not found: nope"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.method, c.target, c.body, c.user);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], c.error);
  }

  // A team name of blanks is taken and kept untrimmed, as the read below shows. Agent names
  // differ: AgentRenames expects a blank one to be refused.
  auto renamed = send("PATCH", "/api/teams/" + id + "/name", R"({"name":"  "})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, R"({"success":true})");
  auto messages = events->take();
  // Exactly two, both from the rename. The events of the creation were taken earlier, so this also
  // shows that the refused requests above, another user's rename and removal among them, sent
  // none.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].name, "team.renamed");
  EXPECT_EQ(common::json::to_text(messages[0].data), R"({"team_id":")" + id + R"(","team_name":"  "})");
  EXPECT_EQ(common::json::to_text(messages[1].data), R"({"action":"renamed","team_id":")" + id + R"("})");
  EXPECT_EQ(json_of(send("GET", "/api/teams/" + id))["data"]["name"], "  ");

  auto removed = send("DELETE", "/api/teams/" + id);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(events->take_names(), (std::vector<std::string>{"team.removed", "team.listChanged"}));
  // Removing the team also removes the conversation that was made for its lead.
  EXPECT_FALSE(conversations->get(lead_conversation));
  // The deleted team's answer names what is missing.
  for (const std::string method : {"DELETE", "GET"}) {
    auto gone = send(method, "/api/teams/" + id);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.body, R"({"success":false,"error":"Team not found: )" + id + R"(","code":"NOT_FOUND"})")
        << method;
  }
}

// Agents that never stop: every kill is asked for and its wait never ends
// by itself.
class StuckAgents final : public ai_agent::IWorkerTaskManager {
 public:
  std::optional<ai_agent::AgentInstance> get_task(std::string_view) const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> get_or_build_task(
      std::string, ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(ai_agent::AgentError::internal("not here"));
  }
  // Answers success without recording anything. Only kill_and_wait adds to kills, so the count in
  // the removal test is of agents that were killed and waited for.
  std::expected<void, ai_agent::AgentError> kill(std::string_view,
                                                 std::optional<ai_agent::AgentKillReason>) override {
    return {};
  }
  boost::asio::awaitable<void> kill_and_wait(std::string conversation_id,
                                             std::optional<ai_agent::AgentKillReason> reason) override {
    {
      // The lock lives in its own block so that it is released before the coroutine suspends
      // below. Held across the wait, it would stop the second agent's kill from getting in, and
      // the coroutine might resume on a thread that does not own the mutex.
      std::lock_guard lock(mutex);
      kills.emplace_back(std::move(conversation_id), reason);
    }
    waits->enter();
    // Counts the wait out when it ends, cut short or not (even after the test).
    struct Leaving {
      // The guard holds its own share of the counters, so leave() still has something to write to
      // if this coroutine's frame is destroyed after the StuckAgents object. As a destructor it
      // also runs when a cancelled wait ends by an exception.
      std::shared_ptr<Waits> waits;
      ~Leaving() { waits->leave(); }
    } leaving{waits};
    // An hour stands for "never": it is far beyond the limits the test checks, so a removal that
    // returns in time did not do so because this timer ran out.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
  }
  void clear() override {}
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> collect_idle(std::int64_t) const override { return {}; }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<ai_agent::AgentKillReason>>> kills;
  // Kills waited for now, and the most at one time.
  struct Waits {
    std::mutex mutex;
    std::size_t now = 0;
    std::size_t most = 0;
    void enter() {
      std::lock_guard lock(mutex);
      // The entry is counted before the comparison. Two waits that overlap take now from 0 to 1 to
      // 2 and leave most at 2; one after the other, now goes 1, 0, 1 and most stays at 1. This is
      // how the test tells the two apart.
      most = std::max(most, ++now);
    }
    void leave() {
      std::lock_guard lock(mutex);
      --now;
    }
  };
  std::shared_ptr<Waits> waits = std::make_shared<Waits>();
};

TEST_F(TeamRoutesTest, RemovalWaitsAtMostThreeSecondsForItsAgents) {
  auto stuck = std::make_shared<StuckAgents>();
  // A copy of the fixture's deps with only the worker tasks replaced, so the second service works
  // on the same database and conversations. The test calls it directly, not over HTTP, because the
  // server's routes hold the fixture's service.
  auto deps = service->deps();
  deps.worker_tasks = stuck;
  auto killing = TeamSessionService::create(deps);
  auto created = runtime.block_on(killing->create_team(
      "u1", api_types::team::CreateTeamRequest{
                "Slow", {{"A", "lead", "claude", "", {}, {}}, {"B", "x", "codex", "", {}, {}}}, {}}));
  ASSERT_TRUE(created) << created.error().to_string();
  const auto start = std::chrono::steady_clock::now();
  auto removed = runtime.block_on(killing->remove_team("u1", created->id));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(removed) << removed.error().to_string();
  // The lower bound shows that removal does give its agents the full three seconds and does not
  // drop them at once.
  EXPECT_GE(took, std::chrono::seconds(3));
  // The agents never end: removal ended (well within their hour, wide enough
  // for a loaded machine) by its own limit, waiting for both at once, not one
  // after the other.
  EXPECT_LT(took, std::chrono::minutes(5));
  EXPECT_EQ(stuck->waits->most, 2u);
  // Both agents' kills were asked for. The order in which they arrive is not checked.
  ASSERT_EQ(stuck->kills.size(), 2u);
  EXPECT_EQ(stuck->kills[0].second, ai_agent::AgentKillReason::TeamDeleted);
  auto row = runtime.block_on(db.repository->get_team(created->id));
  // The query must succeed and find no row: the team is gone although its agents never ended.
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(TeamRoutesTest, BrokenTeamsAreLeftOutOfTheList) {
  create("Good");
  db::TeamRow broken;
  // Written straight through the repository, since the creation route stores agents it has parsed
  // and could not leave text like this behind.
  broken.id = "broken";
  broken.user_id = "u1";
  broken.name = "Broken";
  broken.workspace_mode = "shared";
  broken.agents = "not json";
  broken.agents_version = "1";
  ASSERT_TRUE(runtime.block_on(db.repository->create_team(broken)));
  auto listed = json_of(send("GET", "/api/teams"));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["name"], "Good");
  // Asked for by id, the same team is an error: the list can do without one entry, but here there
  // is nothing else to return. The answer is the general text and does not say what is wrong with
  // the row.
  auto one = send("GET", "/api/teams/broken");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(json_of(one)["error"], "Internal server error.");
}

TEST_F(TeamRoutesTest, AgentRenames) {
  auto team = create();
  const std::string id = team["id"];
  const std::string lead = team["agents"][0]["slot_id"];
  const std::string mate = team["agents"][1]["slot_id"];
  auto session = run(id);
  // Drops what the creation sent, so that the last check of this test sees only the events of the
  // renames.
  events->take();
  // Names are compared trimmed and without regard to case, so " lead " meets the lead's "Lead",
  // while the error quotes the name as it was sent. The name is checked before the slot: "nope"
  // with the taken "Lead" gives 400, and with the free "Zed" 404. A slot's own name does not count
  // as taken, so the lead may become "LEAD".
  struct Case {
    const char* name;
    std::string slot, body;
    int status;
    std::string error;
  } cases[] = {
      {"taken after trimming and case", mate, R"({"name":" lead "})", 400,
       "Agent name already taken:  lead "},
      {"blank", mate, R"({"name":" \t"})", 400, "rename_agent.name is empty after normalization"},
      {"unknown slot, taken name", "nope", R"({"name":"Lead"})", 400, "Agent name already taken: Lead"},
      {"unknown slot", "nope", R"({"name":"Zed"})", 404, "Agent not found: nope"},
      {"own name in capitals", lead, R"({"name":"LEAD"})", 200, ""},
      {"new name", mate, R"({"name":"Bea"})", 200, ""},
  };
  // The order matters: the refusals come first, while the lead is still "Lead", and the two
  // renames that succeed come last. The stored names checked below are theirs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("PATCH", "/api/teams/" + id + "/agents/" + c.slot + "/name", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json_of(reply)["error"], c.error);
    }
  }
  auto stored = json_of(send("GET", "/api/teams/" + id))["data"]["agents"];
  EXPECT_EQ(stored[0]["name"], "LEAD");
  EXPECT_EQ(stored[1]["name"], "Bea");
  // The scheduler was given the agents when run() built it, so the new name in the database would
  // not by itself change what it holds. The route has to rename the agent in both places.
  auto running = runtime.block_on(session->scheduler()->get_agent(mate));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->name, "Bea");
  // One event for each of the two renames that were taken, and none for the four refusals.
  EXPECT_EQ(events->take_names(), (std::vector<std::string>{"team.agentRenamed", "team.agentRenamed"}));
}

TEST_F(TeamRoutesTest, SessionModeIsStoredForEverySlot) {
  auto team = create();
  const std::string id = team["id"];
  // Forgets the calls made while the team was created, so the exact list below holds only those of
  // the mode change.
  conversations->calls.clear();
  auto reply = send("POST", "/api/teams/" + id + "/session-mode", R"({"mode":"auto_edit"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true})");
  for (int i = 0; i < 2; ++i) {
    const std::string conversation = team["agents"][i]["conversation_id"];
    EXPECT_EQ(conversations->get(conversation)->extra.value("session_mode", ""), "auto_edit");
  }
  // No live agents: every slot's ACP mode is cleared too.
  const std::string c0 = team["agents"][0]["conversation_id"], c1 = team["agents"][1]["conversation_id"];
  // The order is fixed: each slot is finished, its patch and then its clear, before the next slot
  // begins.
  EXPECT_EQ(conversations->calls,
            (std::vector<std::string>{"patch " + c0, "clear " + c0, "patch " + c1, "clear " + c1}));
  EXPECT_EQ(send("POST", "/api/teams/" + id + "/session-mode", R"({"mode":""})").status, 200);
  // The fallback is "x" here, so a conversation that had lost the key would fail this check and
  // not pass for the stored mode.
  EXPECT_EQ(conversations->get(c0)->extra.value("session_mode", "x"), "");
}

// Names and the mode have a length: at the limit taken, one past it or with
// a NUL character refused 400 naming the field and its limit, with the field
// as details on every road. Names count
// characters, not bytes ("é" is two bytes).
TEST_F(TeamRoutesTest, NamesAndTheModeAreBounded) {
  auto team = create();
  const std::string id = team["id"];
  const std::string mate = team["agents"][1]["slot_id"];
  // With a session registered, the agent added and the agent renamed below belong to a running
  // team, so those two roads cover more than the stored row.
  run(id);
  // Counts pieces, not bytes: 256 times "é" is 256 characters but 512 bytes, and must still be
  // taken.
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  auto agent = [](std::string name) {
    return Json{{"name", std::move(name)}, {"role", "teammate"}, {"backend", "claude"}, {"model", "m"}};
  };
  // One entry for each way a bounded text can come in. The body function places the value under
  // test, field is the path the error must give for it, and taken is the status at the limit: 201
  // where something is made, 200 where it is changed.
  struct Road {
    const char* name;
    std::string method, target;
    std::function<Json(std::string)> body;
    std::string field;
    std::size_t limit;
    int taken;
  } roads[] = {
      {"create, team name", "POST", "/api/teams",
       [&](std::string v) {
         return Json{{"name", v}, {"agents", Json::array({agent("L")})}};
       },
       "name", 256, 201},
      {"create, agent name", "POST", "/api/teams",
       [&](std::string v) {
         return Json{{"name", "n"}, {"agents", Json::array({agent("L"), agent(v)})}};
       },
       "agents[1].name", 256, 201},
      {"rename team", "PATCH", "/api/teams/" + id + "/name",
       [](std::string v) {
         return Json{{"name", v}};
       },
       "name", 256, 200},
      {"add agent", "POST", "/api/teams/" + id + "/agents", agent, "name", 256, 201},
      {"rename agent", "PATCH", "/api/teams/" + id + "/agents/" + mate + "/name",
       [](std::string v) {
         return Json{{"name", v}};
       },
       "name", 256, 200},
      {"session mode", "POST", "/api/teams/" + id + "/session-mode",
       [](std::string v) {
         return Json{{"mode", v}};
       },
       "mode", 64, 200},
  };
  // One piece for each road, in the same order, so the two arrays must stay equally long. The
  // pieces differ because agent names within a team must: the added agent gets "ü" and the renamed
  // one "c". The checks at the end look for "b", "c" and "ü" by this order.
  const char* pieces[] = {"a", "é", "b", "ü", "c", "m"};
  std::size_t n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string piece = pieces[n++];
    const std::string at_limit = repeat(piece, road.limit);
    auto taken = send(road.method, road.target, common::json::to_text(road.body(at_limit)));
    EXPECT_EQ(taken.status, road.taken) << taken.body.substr(0, 300);

    // One piece more is one character over: 257 for a name, 65 for the mode. The error gives both
    // that number and the limit.
    auto over = send(road.method, road.target, common::json::to_text(road.body(at_limit + piece)));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(json_of(over)["error"], fmt::format("{} is {} characters; the limit is {} characters",
                                                  road.field, road.limit + 1, road.limit))
        << over.body.substr(0, 300);
    EXPECT_EQ(json_of(over)["details"], (Json{{"field", road.field}})) << over.body.substr(0, 300);

    // The length is given because a string built from the literal alone would stop at the NUL and
    // send just "a", which is a valid value.
    auto nul = send(road.method, road.target, common::json::to_text(road.body(std::string("a\0b", 3))));
    EXPECT_EQ(nul.status, 400);
    EXPECT_EQ(json_of(nul)["error"], road.field + " must not contain a NUL character");
    EXPECT_EQ(json_of(nul)["details"], (Json{{"field", road.field}})) << nul.body;
  }
  // Only what was taken is stored: the team, its two agents and the one added.
  auto stored = json_of(send("GET", "/api/teams/" + id))["data"];
  EXPECT_EQ(stored["name"], repeat("b", 256));
  ASSERT_EQ(stored["agents"].size(), 3U);
  EXPECT_EQ(stored["agents"][1]["name"], repeat("c", 256));
  EXPECT_EQ(stored["agents"][2]["name"], repeat("ü", 256));
  // The team from create() and the two that the creation roads made at the limit. The overlong
  // names and those with a NUL added none.
  EXPECT_EQ(json_of(send("GET", "/api/teams"))["data"].size(), 3U);
}

TEST_F(TeamRoutesTest, MessagesOpenAndJoinRuns) {
  auto team = create();
  const std::string id = team["id"];
  const std::string lead = team["agents"][0]["slot_id"];
  const std::string mate = team["agents"][1]["slot_id"];
  // Not running: the message routes start the session first, and its
  // failure is theirs.
  auto unstarted = send("POST", "/api/teams/" + id + "/messages", R"({"content":"hi"})");
  EXPECT_EQ(unstarted.status, 400);
  EXPECT_NE(json_of(unstarted)["error"].get<std::string>().find("no executor for the team's tasks"),
            std::string::npos)
      << unstarted.body;
  auto session = run(id);
  // Drops the events of the creation and the failed start, so that only those of the first message
  // are compared.
  events->take();

  // A message to the team goes to its lead and, with no run active, opens one. The accepted event
  // comes before the update.
  auto first =
      json_of(send("POST", "/api/teams/" + id + "/messages", R"({"content":"hi","files":["/a"]})"))["data"];
  EXPECT_EQ(first["team_id"], id);
  EXPECT_EQ(first["target_slot_id"], lead);
  EXPECT_EQ(first["target_role"], "lead");
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_TRUE(first.contains("message_id"));
  EXPECT_FALSE(first.contains("queued_without_wake"));
  EXPECT_EQ(events->take_names(), (std::vector<std::string>{"team.runAccepted", "team.runUpdated"}));

  auto joined = json_of(send("POST", "/api/teams/" + id + "/messages", R"({"content":"more"})"))["data"];
  // While the run is active a further message to the team joins it, so the run's id stays the
  // same.
  EXPECT_EQ(joined["team_run_id"], first["team_run_id"]);
  auto to_mate =
      json_of(send("POST", "/api/teams/" + id + "/agents/" + mate + "/messages", R"({"content":""})"));
  EXPECT_EQ(to_mate["data"]["target_slot_id"], lead);  // the run's own target
  // The lead's own route is refused during the active run, although a message to the whole team,
  // which also reaches the lead, has just been taken. The teammate's route joined the run without
  // trouble.
  auto to_lead = send("POST", "/api/teams/" + id + "/agents/" + lead + "/messages", R"({"content":"x"})");
  EXPECT_EQ(to_lead.status, 400);
  EXPECT_EQ(json_of(to_lead)["error"], "team run is already active");
  auto unknown = send("POST", "/api/teams/" + id + "/agents/nope/messages", R"({"content":"x"})");
  EXPECT_EQ(unknown.status, 404);

  // Each message shows in its target's conversation as the user's own.
  ASSERT_EQ(shown->rows.size(), 3u);
  EXPECT_EQ(shown->rows[0].conversation_id, team["agents"][0]["conversation_id"]);
  // The message went to the teammate's conversation, even though the answer named the lead as the
  // run's target.
  EXPECT_EQ(shown->rows[2].conversation_id, team["agents"][1]["conversation_id"]);
  auto unread = runtime.block_on(db.repository->peek_unread(id, lead));
  ASSERT_TRUE(unread);
  ASSERT_EQ(unread->size(), 2u);
  // The files are stored as JSON text. A message sent without any has no value here rather than an
  // empty list.
  EXPECT_EQ((*unread)[0].files, std::optional<std::string>(R"(["/a"])"));
  EXPECT_EQ((*unread)[1].files, std::nullopt);
}

TEST_F(TeamRoutesTest, CancellingARunTwiceSettlesIt) {
  auto team = create();
  const std::string id = team["id"];
  const std::string lead = team["agents"][0]["slot_id"];
  const std::string mate = team["agents"][1]["slot_id"];
  auto session = run(id);
  // With no run at all the answer says so, whatever id is asked for. Once a run is active, the
  // same id gets the "is not active" answer below.
  EXPECT_EQ(json_of(send("POST", "/api/teams/" + id + "/runs/r-x/cancel", "{}"))["error"],
            "no active team run to cancel");
  const std::string run_id =
      json_of(send("POST", "/api/teams/" + id + "/messages", R"({"content":"go"})"))["data"]["team_run_id"];
  // The lead's wake starts its turn; the teammate has a queued wake.
  auto& runs = *session->run_manager();
  // Claims the wake that the message queued for the lead and stops there. No start is recorded for
  // the reservation, so the lead's turn stays in its starting state, which keeps the first cancel
  // from finishing the run.
  auto reservation = runtime.block_on(
      runs.claim_wake_for_turn(lead, team["agents"][0]["conversation_id"], TeammateRole::Lead));
  ASSERT_TRUE(reservation);
  ASSERT_TRUE(runtime.block_on(session->wake_agent_for_team_work(mate, TeamWakeSource::McpSendMessage)));
  events->take();

  // The unknown key is ignored: the refusal is about the run's id, not the body.
  auto wrong = send("POST", "/api/teams/" + id + "/runs/r-x/cancel", R"({"unknown":1})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json_of(wrong)["error"], "team run r-x is not active");
  // The run is the right one, but "zz" is no slot of the team, so the answer is 404 and the run
  // goes on untouched.
  auto not_working =
      send("POST", "/api/teams/" + id + "/runs/" + run_id + "/cancel", R"({"target_slot_id":"zz"})");
  EXPECT_EQ(not_working.status, 404);
  EXPECT_EQ(json_of(not_working)["error"], "Agent not found: zz");

  auto first = send("POST", "/api/teams/" + id + "/runs/" + run_id + "/cancel", R"({"reason":"stop"})");
  EXPECT_EQ(first.status, 200) << first.body;
  // The starting turn keeps the run cancelling; the mail is marked read.
  EXPECT_EQ(events->take_names(), (std::vector<std::string>{"team.runUpdated", "team.runUpdated"}));
  auto unread = runtime.block_on(db.repository->peek_unread(id, lead));
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->empty());
  // A run that is being cancelled is still the team's run: a new message can neither join it nor
  // open another until it has settled.
  EXPECT_EQ(json_of(send("POST", "/api/teams/" + id + "/messages", R"({"content":"x"})"))["error"],
            "team run " + run_id + " is cancelling");

  // The second cancel does not wait for the starting turn any longer. It ends the run with a
  // single team.runCancelled, after which the team has no run and a third cancel is refused.
  auto second = send("POST", "/api/teams/" + id + "/runs/" + run_id + "/cancel", "{}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(events->take_names(), (std::vector<std::string>{"team.runCancelled"}));
  EXPECT_EQ(json_of(send("POST", "/api/teams/" + id + "/runs/" + run_id + "/cancel", "{}"))["error"],
            "no active team run to cancel");
}

TEST_F(TeamRoutesTest, CancellingOneTeammatesTurnTellsTheLead) {
  auto team = create();
  const std::string id = team["id"];
  const std::string lead = team["agents"][0]["slot_id"];
  const std::string mate = team["agents"][1]["slot_id"];
  const std::string mate_conversation = team["agents"][1]["conversation_id"];
  auto session = run(id);
  // Sent to the teammate, this message opens the run there. The lead's mailbox stays empty, so the
  // one notice found in it later can only come from the cancel.
  const std::string run_id = json_of(send("POST", "/api/teams/" + id + "/agents/" + mate + "/messages",
                                          R"({"content":"go"})"))["data"]["team_run_id"];
  // The local session keeps the run manager alive for as long as this reference is used.
  auto& runs = *session->run_manager();
  auto reservation =
      runtime.block_on(runs.claim_wake_for_turn(mate, mate_conversation, TeammateRole::Teammate));
  ASSERT_TRUE(reservation);
  // Recording this turn under the claimed reservation takes the teammate from starting to active.
  // The claim has to come first, as it supplies the reservation's id. The turn's id is what the
  // cancel must pass on.
  ActiveChildTurn child{run_id, mate, TeammateRole::Teammate, mate_conversation, "turn-1"};
  runtime.block_on(runs.record_child_started(reservation->reservation_id, child));
  events->take();

  // The run and the slot have to belong together. The lead is refused in the right run because it
  // has no turn there, and the teammate is refused because its turn belongs to a run other than
  // "r-other".
  struct Case {
    const char* name;
    std::string run, slot;
    std::string error;
  } refusals[] = {
      {"idle slot", run_id, lead, "agent " + lead + " has no active or starting child turn"},
      {"another run", "r-other", mate, "agent " + mate + " is not active in team run r-other"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto reply = send("POST", "/api/teams/" + id + "/runs/" + c.run + "/agents/" + c.slot + "/cancel", "{}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json_of(reply)["error"], c.error);
  }
  auto cancelled = send("POST", "/api/teams/" + id + "/runs/" + run_id + "/agents/" + mate + "/cancel", "{}");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // Exactly one cancellation was passed on, for the user, the conversation and the turn recorded
  // above. The refused requests before it passed on none.
  EXPECT_EQ(cancels->cancelled, (std::vector<std::string>{"u1 " + mate_conversation + " turn-1"}));
  auto names = events->take_names();
  // Only the first event is fixed here; others may follow.
  EXPECT_EQ(names.front(), "team.childTurnCancelled");
  auto notice = runtime.block_on(db.repository->peek_unread(id, lead));
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->size(), 1u);
  EXPECT_EQ((*notice)[0].content, "Agent " + mate + " was interrupted by the user.");
  EXPECT_EQ((*notice)[0].summary, std::optional<std::string>("Interrupted by user"));
  EXPECT_EQ((*notice)[0].type, "idle_notification");
  auto snapshot = runtime.block_on(runs.snapshot());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pending_wake_count_for_slot(lead), 1u);  // the lead is woken
}

TEST_F(TeamRoutesTest, SessionRoutes) {
  auto team = create();
  const std::string id = team["id"];
  // Stopping a team that has no session running is a success, so a caller need not ask first.
  EXPECT_EQ(send("DELETE", "/api/teams/" + id + "/session").body, R"({"success":true})");
  run(id);
  // Succeeds because a session is already registered. Without one, the start would need the
  // executor this fixture does not have.
  EXPECT_EQ(send("POST", "/api/teams/" + id + "/session").body, R"({"success":true})");
  EXPECT_EQ(send("DELETE", "/api/teams/" + id + "/session").status, 200);
  EXPECT_EQ(service->find_session(id), nullptr);
  // The path exists for POST and DELETE, so another method gives 405 and not 404.
  EXPECT_EQ(send("GET", "/api/teams/" + id + "/session").status, 405);
}

// Each agent's icon from the catalogue: its custom agent's row, else its
// backend's first built-in row (by sort order, then name), else for "acp"
// its model's built-in row; read once for a whole listing, the same as one
// team's record reads it.
TEST(TeamRecordIcons, ComeFromTheCatalogueInItsOrder) {
  common::async::Runtime runtime{1};
  testing::TeamDatabase db;
  auto catalogue = std::make_shared<db::SqliteAgentMetadataRepository>(*db.database, db::OptionalDataKey{});
  struct Entry {
    const char* id;
    const char* name;
    const char* source;
    std::optional<std::string> backend, icon;
    std::int64_t sort_order;
  };
  // Each row rules out a wrong pick. "claude-a" and "claude-b" tie at sort order 5, so the name
  // decides for A, though B was written first. "claude-late" has the lowest name, "0", but its
  // order 9 puts it last. The custom rows have order 0 and still must not serve as their backend's
  // icon.
  const std::vector<Entry> entries = {
      {"custom-1", "Mine", "custom", "claude", "custom-icon", 0},
      {"custom-bare", "Bare", "custom", "claude", std::nullopt, 0},
      {"claude-b", "B", "builtin", "claude", "claude-b-icon", 5},
      {"claude-a", "A", "builtin", "claude", "claude-a-icon", 5},
      {"claude-late", "0", "builtin", "claude", "claude-late-icon", 9},
      {"codex", "Codex", "builtin", "codex", std::nullopt, 1},
      {"gemini", "Gemini", "builtin", "gemini", "gemini-icon", 2},
      {"nameless", "None", "builtin", std::nullopt, "nameless-icon", 0},
  };
  for (const auto& entry : entries) {
    db::UpsertAgentMetadataParams row;
    row.id = entry.id;
    row.name = entry.name;
    row.agent_type = "acp";
    row.agent_source = entry.source;
    row.backend = entry.backend;
    row.icon = entry.icon;
    row.sort_order = entry.sort_order;
    ASSERT_TRUE(runtime.block_on(catalogue->upsert(row)));
  }
  // Building a record needs just the teams and the catalogue, so the other deps are left out.
  auto service = TeamSessionService::create({.teams = db.repository, .agent_metadata = catalogue});

  struct Case {
    const char* backend;
    const char* model;
    std::optional<std::string> custom_agent_id, icon;
  };
  // A custom row without an icon, and a custom id that is not in the catalogue, both fall through
  // to the backend's row. "codex" has a built-in row without an icon, and its model "gemini" does
  // not help: the result is no icon.
  const std::vector<Case> cases = {
      {"codex", "m", "custom-1", "custom-icon"},  // the custom row first, whatever the backend
      {"claude", "m", "custom-bare", "claude-a-icon"},
      {"claude", "m", "unknown", "claude-a-icon"},
      {"claude", "m", std::nullopt, "claude-a-icon"},
      {"codex", "gemini", std::nullopt, std::nullopt},  // a model only counts for "acp"
      {"acp", "gemini", std::nullopt, "gemini-icon"},
      {"acp", "nothing", std::nullopt, std::nullopt},
      {"nothing", "m", std::nullopt, std::nullopt},
  };
  Team team;
  team.id = "t-icons";
  // Agent i is built from case i, so the icons can be compared by position below. The team exists
  // only in memory and is never stored.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TeamAgent agent;
    agent.slot_id = "s" + std::to_string(i);
    agent.conversation_id = "c" + std::to_string(i);
    agent.backend = cases[i].backend;
    agent.model = cases[i].model;
    agent.custom_agent_id = cases[i].custom_agent_id;
    team.agents.push_back(agent);
  }
  // The same team is built in two ways: here the service reads the catalogue itself, and below it
  // gets one that was loaded beforehand. The second call is not a coroutine, so a listing can read
  // once and then build every record from that copy.
  auto one = runtime.block_on(service->build_team_response(team));
  ASSERT_TRUE(one) << one.error().to_string();
  const auto icons = runtime.block_on(service->load_icon_catalogue());
  auto listed = service->build_team_response(team, icons);
  ASSERT_TRUE(listed);
  // Fatal, because the loop below indexes the agents by the number of cases.
  ASSERT_EQ(one->agents.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(one->agents[i].icon, cases[i].icon) << i;
    EXPECT_EQ(listed->agents[i].icon, cases[i].icon) << i;
  }

  // No catalogue: no icons, and nothing read.
  auto bare = TeamSessionService::create({.teams = db.repository});
  auto plain = runtime.block_on(bare->build_team_response(team));
  ASSERT_TRUE(plain);
  for (const auto& agent : plain->agents) EXPECT_EQ(agent.icon, std::nullopt);
}

}  // namespace
}  // namespace mirbex::team
