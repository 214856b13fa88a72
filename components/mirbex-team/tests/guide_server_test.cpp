// The guide server over loopback HTTP: who may call, the token bound to the
// caller's conversation and user, and every tool with good and bad input.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/team/guide/server.hpp"
#include "mirbex/team/service.hpp"
#include "team_service_fakes.hpp"
#include "team_test_support.hpp"

namespace mirbex::team::guide {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Stands in for the application's assistants: fixed lists to read, and a record of what the server
// asked to create.
class FakeAssistants final : public GuideAssistantPort {
 public:
  boost::asio::awaitable<GuideResult<std::vector<GuideAssistantSummary>>> list_assistants() override {
    // The second entry has no description, which the list tool must show as null.
    co_return std::vector<GuideAssistantSummary>{{"a1", "Writer", "claude", "Writes"},
                                                 {"a2", "Bare", "codex", {}}};
  }
  boost::asio::awaitable<GuideResult<std::vector<GuideSkillSummary>>> list_skills() override {
    // The tool is expected to pass this text on unchanged as its "error".
    if (fail) co_return std::unexpected(std::string("list skills: disk gone"));
    co_return std::vector<GuideSkillSummary>{{"pdf", "Reads PDFs"}, {"plain", {}}};
  }
  boost::asio::awaitable<GuideResult<GuideAssistantSummary>> create_assistant(
      GuideAssistantDraft draft) override {
    // Kept as it arrives, so a test can see what the server made of the caller's arguments: names
    // trimmed, unusable skills dropped.
    drafts.push_back(draft);
    // The id is fixed, so two successful creations give the same answer text.
    co_return GuideAssistantSummary{"new-1", draft.name, draft.agent_type, draft.description};
  }
  // One entry for each creation that got as far as this port; a call refused earlier leaves no
  // trace here.
  std::vector<GuideAssistantDraft> drafts;
  // Affects list_skills alone; creating still works while it is set.
  bool fail = false;
};

// Runs a real guide server whose services are promised but not yet given. A test calls inject() to
// hand them over, or leaves it out to see how the tools answer before that.
class GuideServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GuideMcpServer::start(services);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The server compares the Host header with its own port, so this text can be built only once
    // the port is known.
    host = "127.0.0.1:" + std::to_string(server->port());
    // Three conversations of user u1: a plain one, one flagged as a relayed chat, and one bound to
    // slot s-9 of team t-9. No session for t-9 exists until a test registers one.
    conversations->add("c-solo", "u1");
    conversations->add("c-relay", "u1", Json::object(), true);
    conversations->add("c-member", "u1", Json{{"teamId", "t-9"}, {"slot_id", "s-9"}});
  }
  void TearDown() override { runtime.block_on(server->stop()); }

  // A failed ASSERT here leaves this helper but not the calling test, which goes on without
  // services.
  void inject() { ASSERT_TRUE(keep(assistants)); }
  // Keeps the server's promise of its services with the team service and
  // `port`.
  bool keep(const std::shared_ptr<GuideAssistantPort>& port) {
    // Returns false when the promise was kept before. The record does not keep the port alive: the
    // tools answer unavailable once its last owner is gone, so the fixture's own pointers have to
    // outlive the calls.
    return services->fulfil(std::make_shared<GuideServices>(GuideServices{service, port}));
  }

  // The body with the caller's own conversation and user, and its token.
  http::testing::Reply call(Json body, Headers extra = {}, std::optional<std::string> token = std::nullopt) {
    // A member that is missing or not a text counts as empty, and so does every member of a body
    // that is no object. The token is then the one for a caller without conversation and user.
    auto text_of = [&](const char* key) {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::string();
      return body[key].get<std::string>();
    };
    const auto conversation = text_of("conversation_id");
    const auto user = text_of("user_id");
    // Unless a token is passed in, one is made to match the body, so an ordinary call gets past
    // the caller check. The extra headers are added after these three and replace none of them; a
    // second Host would be sent as a duplicate.
    Headers headers = {{"Host", host},
                       {"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + token.value_or(ai_agent::guide_caller_token(
                                                         server->token(), conversation, user))}};
    for (auto& h : extra) headers.push_back(std::move(h));
    return http::testing::send_request(server->port(), "POST", "/tool", common::json::to_text(body),
                                       std::move(headers));
  }
  Json answer(Json body) {
    auto reply = call(std::move(body));
    // Tool failures also come with status 200 and an "error" member, so this check says that the
    // call reached a tool answer, not that the tool succeeded.
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("connection").value_or(""), "close");
    auto parsed = common::json::parse(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    // An unreadable reply becomes null, so the caller's comparison reports the mismatch and the
    // test runs on.
    return parsed ? *parsed : Json();
  }

  // Declared before the server and so destroyed after it; TearDown still needs it to wait for the
  // server to stop.
  common::async::Runtime runtime{2};
  testing::TeamDatabase db;
  std::shared_ptr<testing::FakeConversations> conversations = std::make_shared<testing::FakeConversations>();
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  // The same fake is used for provisioning and for lookup, so the team binding written when a team
  // is created is what the next call from that conversation finds.
  std::shared_ptr<TeamSessionService> service = TeamSessionService::create(
      {.teams = db.repository,
       .providers = std::make_shared<db::SqliteProviderRepository>(*db.database, db::OptionalDataKey{}),
       .provisioning = conversations,
       .events = events,
       .lookup = conversations});
  std::shared_ptr<FakeAssistants> assistants = std::make_shared<FakeAssistants>();
  // The server gets this at its start and looks into it when a tool is called, which is why it can
  // be fulfilled while the server already runs.
  std::shared_ptr<common::Late<GuideServices>> services = std::make_shared<common::Late<GuideServices>>();
  std::unique_ptr<GuideMcpServer> server;
  std::string host;
};

TEST_F(GuideServerTest, HostAndOriginAreCheckedBeforeTheToken) {
  // Made for an empty conversation and user, since the body sent below names neither. The 200
  // cases get past the caller check for that reason, even though no tool is called "x".
  const std::string good = "Bearer " + ai_agent::guide_caller_token(server->token(), "", "");
  const std::string port = std::to_string(server->port());
  // Host and origin decide first: "origin, wrong token" is 403, not 401. The altered tokens are
  // cut from `good`: substr(6) drops "Bearer" and keeps the space, substr(7) drops the space as
  // well.
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"loopback", {{"Host", host}, {"Authorization", good}}, 200},
      {"localhost in capitals", {{"Host", "LOCALHOST:" + port}, {"Authorization", good}}, 200},
      {"ipv6 loopback", {{"Host", "[::1]:" + port}, {"Authorization", good}}, 200},
      {"no port", {{"Host", "localhost"}, {"Authorization", good}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", good}}, 403},
      {"foreign host", {{"Host", "evil:" + port}, {"Authorization", good}}, 403},
      // Refused by the HTTP layer itself, before the guard.
      {"two hosts", {{"Host", host}, {"Host", host}, {"Authorization", good}}, 400},
      {"origin", {{"Host", host}, {"Origin", "http://" + host}, {"Authorization", good}}, 403},
      {"empty origin", {{"Host", host}, {"Origin", ""}, {"Authorization", good}}, 403},
      {"origin, wrong token", {{"Host", host}, {"Origin", "null"}, {"Authorization", "Bearer x"}}, 403},
      {"no token", {{"Host", host}}, 401},
      {"lower-case scheme", {{"Host", host}, {"Authorization", "bearer" + good.substr(6)}}, 401},
      {"two spaces", {{"Host", host}, {"Authorization", "Bearer  " + good.substr(7)}}, 401},
      {"nothing after the scheme", {{"Host", host}, {"Authorization", "Bearer "}}, 401},
      {"one byte more", {{"Host", host}, {"Authorization", good + "0"}}, 401},
      {"the server's secret", {{"Host", host}, {"Authorization", "Bearer " + server->token()}}, 401},
  };
  // Has to exist before the first request, as the counts after the loop cover the whole run of
  // cases.
  common::testing::LogCapture log("mirbex_team::guide::server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    // Sent directly and not through call(), which would add a correct Host and a matching token of
    // its own.
    auto reply = http::testing::send_request(server->port(), "POST", "/tool", R"({"tool":"x"})", headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The guard's two refusals have a fixed body with no reason in it. The duplicate host is
    // refused with 400 before the guard, so its body is not pinned here.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error":"forbidden"})");
    }
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.header("connection").value_or(""), "close");
    }
  }
  // Six cases expect 403 and six expect 401. "origin, wrong token" counts here and not below,
  // which shows that the token is not looked at after a refused origin. A new case with either
  // status changes these numbers.
  EXPECT_EQ(log.count("Guide HTTP: request from an unexpected host or origin"), 6);
  EXPECT_EQ(log.count("Guide HTTP: unauthorized request"), 6);
}

TEST_F(GuideServerTest, TheTokenNamesTheCallersConversationAndUser) {
  inject();
  // One token is held fixed while the bodies change, so each refusal comes from the body naming
  // somebody else.
  const auto own = ai_agent::guide_caller_token(server->token(), "c-solo", "u1");
  struct Case {
    const char* name;
    Json body;
    int status;
  } cases[] = {
      {"own", Json{{"tool", "mirbex_skill_list"}, {"conversation_id", "c-solo"}, {"user_id", "u1"}}, 200},
      {"another conversation",
       Json{{"tool", "mirbex_skill_list"}, {"conversation_id", "c-member"}, {"user_id", "u1"}}, 401},
      {"another user", Json{{"tool", "mirbex_skill_list"}, {"conversation_id", "c-solo"}, {"user_id", "u2"}},
       401},
      {"no user", Json{{"tool", "mirbex_skill_list"}, {"conversation_id", "c-solo"}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token must be passed explicitly. Left to itself, call() would make a fitting token for
    // every body and no case would be refused.
    EXPECT_EQ(call(c.body, {}, own).status, c.status);
  }
  // The conversation id and the user cannot be shifted into one another.
  EXPECT_NE(ai_agent::guide_caller_token("s", "ab", "c"), ai_agent::guide_caller_token("s", "a", "bc"));
}

TEST_F(GuideServerTest, BodiesMethodsAndPaths) {
  const std::string good = "Bearer " + ai_agent::guide_caller_token(server->token(), "", "");
  // No content type is sent. With a good token that is 415, and with a bad one below it is 401, so
  // the token is checked before the content type.
  auto plain = http::testing::send_request(server->port(), "POST", "/tool", R"({"tool":"x"})",
                                           {{"Host", host}, {"Authorization", good}});
  EXPECT_EQ(plain.status, 415);
  auto plain_wrong = http::testing::send_request(server->port(), "POST", "/tool", R"({"tool":"x"})",
                                                 {{"Host", host}, {"Authorization", "Bearer nope"}});
  EXPECT_EQ(plain_wrong.status, 401);
  auto broken = http::testing::send_request(
      server->port(), "POST", "/tool", "{",
      {{"Host", host}, {"Content-Type", "application/json"}, {"Authorization", good}});
  EXPECT_EQ(broken.status, 400);
  // 2 * 1024 * 1024 + 1 is 2097153 bytes, one more than 2 MiB. Spaces are no JSON text either, so
  // 413 instead of 400 shows that the size is judged before the text is parsed.
  auto huge = http::testing::send_request(
      server->port(), "POST", "/tool", std::string(2 * 1024 * 1024 + 1, ' '),
      {{"Host", host}, {"Content-Type", "application/json"}, {"Authorization", good}});
  EXPECT_EQ(huge.status, 413);
  // No Authorization header is given for these two, yet the answers are 405 and 404, not 401:
  // method and path are settled before the caller is.
  EXPECT_EQ(http::testing::send_request(server->port(), "GET", "/tool").status, 405);
  EXPECT_EQ(http::testing::send_request(server->port(), "POST", "/other", "{}").status, 404);
  // A JSON text that is no object is a call without members.
  EXPECT_EQ(answer(Json::array()), (Json{{"error", "Unknown tool: "}}));
}

// The token names its caller and is checked before the body is read: a
// token that is none of this server's is answered 401 whatever the body.
// With a token of this server the body is refused as the HTTP layer refuses
// it (415 without a JSON content type, whatever it names; 413; 400 for text
// that is no JSON, and for JSON that is no object unless the token is the
// one of a caller without conversation and user); a body naming another
// caller than the token's is answered 401.
TEST_F(GuideServerTest, BodiesThatNameNoCallerAreRefusedAsBodies) {
  inject();
  // This token belongs to c-solo and u1, the next one to a caller with neither, and `wrong` does
  // not have the form of a token at all.
  const std::string own = "Bearer " + ai_agent::guide_caller_token(server->token(), "c-solo", "u1");
  const std::string anonymous = "Bearer " + ai_agent::guide_caller_token(server->token(), "", "");
  const std::string wrong = "Bearer not-a-token";
  const std::string too_large(2 * 1024 * 1024 + 1, ' ');
  // Names the same caller as `own`, so one body gives 200 with that token and 401 with the other
  // two.
  const std::string named = R"({"tool":"mirbex_skill_list","conversation_id":"c-solo","user_id":"u1"})";
  // The rows fix the order of the checks: token, content type, size, JSON, then the caller named
  // in the body. "too large, plain text, own token" is 415, not 413, and a plain text body naming
  // another caller is 415, not 401. The last row puts a different tail behind the first 64
  // characters of a real token, and the two no longer belong together.
  struct Case {
    const char* name;
    std::string body;
    // nullopt sends no Authorization header at all, which is a different case from sending a wrong
    // one.
    std::optional<std::string> authorization;
    const char* content_type;
    int status;
  } cases[] = {
      {"not JSON, own token", "{", own, "application/json", 400},
      {"not JSON, wrong token", "{", wrong, "application/json", 401},
      {"not JSON, no token", "{", std::nullopt, "application/json", 401},
      {"not JSON, plain text", "hello", own, "text/plain", 415},
      {"array, own token", R"([{"tool":"mirbex_skill_list"}])", own, "application/json", 400},
      {"array, wrong token", "[1,2]", wrong, "application/json", 401},
      {"string, own token", R"("mirbex_skill_list")", own, "application/json", 400},
      {"null, own token", "null", own, "application/json", 400},
      // A caller without conversation and user may send JSON that is no
      // object: a call without members.
      {"array, token of no conversation", "[]", anonymous, "application/json", 200},
      {"too large, own token", too_large, own, "application/json", 413},
      {"too large, wrong token", too_large, wrong, "application/json", 401},
      {"too large, no token", too_large, std::nullopt, "application/json", 401},
      {"object, own token", named, own, "application/json", 200},
      {"object, wrong token", named, wrong, "application/json", 401},
      {"object, another caller's token", named, anonymous, "application/json", 401},
      {"object, plain text, own token", named, own, "text/plain", 415},
      {"object, plain text, wrong token", named, wrong, "text/plain", 401},
      {"object naming no caller, plain text, own token", R"({"tool":"mirbex_skill_list"})", own, "text/plain",
       415},
      {"object naming another caller, plain text, own token",
       R"({"conversation_id":"c-member","user_id":"u1"})", own, "text/plain", 415},
      {"not JSON, plain text, wrong token", "hello", wrong, "text/plain", 401},
      {"too large, plain text, own token", too_large, own, "text/plain", 415},
      {"a token with another caller's names", named,
       "Bearer " + ai_agent::guide_caller_token(server->token(), "", "").substr(0, 64) + ".Yy1zb2xv.dTE",
       "application/json", 401},
  };
  common::testing::LogCapture log("mirbex_team::guide::server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = {{"Host", host}, {"Content-Type", c.content_type}};
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    // Taken before each request, so the difference belongs to this case alone: one line for a 401
    // and none for any other status.
    const auto before = log.count("Guide HTTP: unauthorized request");
    auto reply = http::testing::send_request(server->port(), "POST", "/tool", c.body, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(log.count("Guide HTTP: unauthorized request") - before, c.status == 401 ? 1 : 0);
    if (c.status == 400) {
      // The refused array and string contain "mirbex_skill_list". Finding "skill" in the reply
      // would mean that the caller's text is repeated in the error.
      EXPECT_EQ(reply.body.find("skill"), std::string::npos) << reply.body;
    }
    if (c.status == 200) {
      // Seen here also for the array sent with the anonymous token, which is handled as a call
      // without members.
      EXPECT_EQ(reply.header("connection").value_or(""), "close");
    }
  }
}

TEST_F(GuideServerTest, ToolsAnswerUnavailableUntilTheServicesAreHandedOver) {
  // inject() is left out on purpose: the promise is still open for this and the next calls.
  EXPECT_EQ(answer({{"tool", "mirbex_skill_list"}}), (Json{{"error", "service_unavailable"}}));
  EXPECT_EQ(answer({{"tool", "mirbex_assistant_list"}}), (Json{{"error", "service_unavailable"}}));
  // The summary is valid, so the refusal can only be about the services and not about the
  // arguments.
  EXPECT_EQ(answer({{"tool", "mirbex_create_team"}, {"args", {{"summary", "x"}}}}),
            (Json{{"error", "service_unavailable"}}));
  // No user is named, so call() makes the token for "c-member" and an empty user. The caller check
  // passes and the answer is about the services.
  EXPECT_EQ(answer({{"tool", "team_members"}, {"conversation_id", "c-member"}}),
            (Json{{"error", "service_unavailable"}}));
  // The model list needs none of the promised services and answers while they are missing. Its
  // result is JSON held in a text, so the comparison also fixes the order of keys and models.
  auto models = answer({{"tool", "mirbex_list_models"}});
  EXPECT_EQ(models["result"],
            R"({"agent_types":[{"models":["claude-sonnet-4","claude-opus-4"],"type":"claude"},)"
            R"({"models":["codex-mini-latest"],"type":"codex"},)"
            R"({"models":["gemini-2.5-pro","gemini-2.5-flash"],"type":"gemini"}]})");
  // A service that went away is unavailable again.
  {
    // This is the only owner. At the closing brace the port is destroyed, while the promise stays
    // fulfilled with a record that leads to nothing.
    auto gone = std::make_shared<FakeAssistants>();
    EXPECT_TRUE(keep(gone));
  }
  EXPECT_EQ(answer({{"tool", "mirbex_skill_list"}}), (Json{{"error", "service_unavailable"}}));
  // The promise is kept once: a second record changes nothing.
  EXPECT_FALSE(keep(assistants));
  // `assistants` is alive, but its record was turned down; the first one still counts, and its
  // port is gone.
  EXPECT_EQ(answer({{"tool", "mirbex_skill_list"}}), (Json{{"error", "service_unavailable"}}));
}

TEST_F(GuideServerTest, AssistantAndSkillTools) {
  inject();
  // "args" is a text here where other tools take an object. The list tool needs no arguments and
  // answers all the same. A missing description is shown as null and its key is kept.
  EXPECT_EQ(answer({{"tool", "mirbex_skill_list"}, {"args", "anything"}}),
            (Json{{"result", R"({"skills":[{"description":"Reads PDFs","name":"pdf"},)"
                             R"({"description":null,"name":"plain"}]})"}}));
  EXPECT_EQ(
      answer({{"tool", "mirbex_assistant_list"}}),
      (Json{{"result",
             R"({"assistants":[{"agent_type":"claude","description":"Writes","id":"a1","name":"Writer"},)"
             R"({"agent_type":"codex","description":null,"id":"a2","name":"Bare"}]})"}}));
  // Stays set for the rest of the test, which does no harm below as creating an assistant does not
  // read it.
  assistants->fail = true;
  EXPECT_EQ(answer({{"tool", "mirbex_skill_list"}}), (Json{{"error", "list skills: disk gone"}}));

  // Holds input that has to be tidied: " Helper " must arrive as "Helper", and of the three skills
  // only "pdf" may remain, since the second is empty and the third is a number.
  const Json full = {{"name", " Helper "},
                     {"description", "Helps"},
                     {"agent_type", "claude"},
                     {"rules", "Be kind"},
                     {"enabled_skills", Json::array({" pdf ", "", 3})}};
  // "field" names the argument at fault while the reason is the same for the four required ones. A
  // name of blanks counts as missing.
  const Json invalid = {{"error", "invalid_args"},
                        {"field", "name"},
                        {"reason", "name, description, agent_type and rules are all required."}};
  // The first row sends no arguments and is still refused for its missing conversation, so the
  // caller is judged before the arguments. The rows with bounds go one past the limit, where an
  // off-by-one in the check would show.
  struct Case {
    const char* name;
    Json body;
    Json expected;
  } cases[] = {
      {"no conversation",
       {{"tool", "mirbex_assistant_create"}},
       refusal("This tool is only available in a desktop conversation.")},
      {"relayed chat",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-relay"},
        {"user_id", "u1"},
        {"args", full}},
       refusal("Assistants can only be managed from the desktop app, not from a relayed chat.")},
      {"blank name",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args", {{"name", "  "}, {"description", "d"}, {"agent_type", "a"}, {"rules", "r"}}}},
       invalid},
      {"rules left out",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args", {{"name", "n"}, {"description", "d"}, {"agent_type", "a"}}}},
       {{"error", "invalid_args"},
        {"field", "rules"},
        {"reason", "name, description, agent_type and rules are all required."}}},
      {"created",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args", full}},
       {{"result", R"({"agent_type":"claude","id":"new-1","name":"Helper"})"}}},
      {"rules past their bound",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args",
         [&] {
           // 32769 is the limit of 32768 plus one. The answer counts bytes here, while for a skill
           // name it counts characters.
           Json args = full;
           args["rules"] = std::string(32769, 'r');
           return args;
         }()}},
       {{"error", "invalid_args"},
        {"field", "rules"},
        {"reason", "rules is 32769 bytes; the limit is 32768 bytes"}}},
      {"rules with a NUL",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args",
         [&] {
           Json args = full;
           // The length 3 has to be given. Built from the literal alone, the string would end at
           // the NUL and hold just "a", which is valid.
           args["rules"] = std::string("a\0b", 3);
           return args;
         }()}},
       {{"error", "invalid_args"}, {"field", "rules"}, {"reason", "rules must not contain a NUL character"}}},
      {"too many skills",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args",
         [&] {
           Json args = full;
           args["enabled_skills"] = Json::array();
           // Gives s0 to s256, which is 257 names and one more than allowed. Each name is short
           // and valid by itself, so the number of them is the only fault.
           for (int i = 0; i < 257; ++i) args["enabled_skills"].push_back("s" + std::to_string(i));
           return args;
         }()}},
       {{"error", "invalid_args"},
        {"field", "enabled_skills"},
        {"reason", "enabled_skills holds 257 skills; the limit is 256 skills"}}},
      {"a skill name past its bound",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-solo"},
        {"user_id", "u1"},
        {"args",
         [&] {
           Json args = full;
           // "pdf" comes first and is fine, so the error has to point at index 1, counted from
           // zero in the caller's list.
           args["enabled_skills"] = Json::array({"pdf", std::string(257, 's')});
           return args;
         }()}},
       {{"error", "invalid_args"},
        {"field", "enabled_skills[1]"},
        {"reason", "enabled_skills[1] is 257 characters; the limit is 256 characters"}}},
      {"unknown conversation goes on",
       {{"tool", "mirbex_assistant_create"},
        {"conversation_id", "c-nowhere"},
        {"user_id", "u1"},
        {"args", full}},
       {{"result", R"({"agent_type":"claude","id":"new-1","name":"Helper"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.body), c.expected);
  }
  // Two of the ten rows create something: "created" and "unknown conversation goes on". The other
  // eight must be refused before the port is asked, or a draft of theirs would be in this list.
  ASSERT_EQ(assistants->drafts.size(), 2u);
  EXPECT_EQ(assistants->drafts[0].name, "Helper");
  // The optional is set and holds one name: " pdf " was trimmed, the empty entry and the number
  // were dropped.
  EXPECT_EQ(assistants->drafts[0].enabled_skills, std::optional(std::vector<std::string>{"pdf"}));
  // A lookup that fails is not treated like a conversation that is not found. The unknown one
  // above was let through, but here the caller cannot be checked and the tool refuses. The flag
  // stays set, so this comes last.
  conversations->fail_lookup = true;
  EXPECT_EQ(answer({{"tool", "mirbex_assistant_create"},
                    {"conversation_id", "c-solo"},
                    {"user_id", "u1"},
                    {"args", full}}),
            refusal("Could not verify the caller conversation."));
}

TEST_F(GuideServerTest, UnknownToolsAndTeamTools) {
  inject();
  // A null tool is handled like a missing one, while another type is named in the error. "team"
  // and "Team_members" fall outside the team tools, so the match needs the underscore and is
  // case-sensitive. The last four rows go one step further each: no conversation, one not found,
  // one without a team, and one whose team has no running session.
  struct Case {
    const char* name;
    Json body;
    Json expected;
  } cases[] = {
      {"no tool", Json::object(), {{"error", "Unknown tool: "}}},
      {"null tool", {{"tool", nullptr}}, {{"error", "Unknown tool: "}}},
      {"tool a number",
       {{"tool", 5}},
       {{"error", "invalid type for `tool`: integer `5`, expected a string"}}},
      {"tool an object",
       {{"tool", {{"name", "team_members"}}}},
       {{"error", "invalid type for `tool`: map, expected a string"}}},
      {"team alone", {{"tool", "team"}}, {{"error", "Unknown tool: team"}}},
      {"capital", {{"tool", "Team_members"}}, {{"error", "Unknown tool: Team_members"}}},
      {"no conversation", {{"tool", "team_members"}}, {{"error", "missing conversation_id"}}},
      {"unknown conversation",
       {{"tool", "team_members"}, {"conversation_id", "c-x"}, {"user_id", "u1"}},
       {{"error", "Conversation not found: c-x"}}},
      {"solo conversation",
       {{"tool", "team_members"}, {"conversation_id", "c-solo"}, {"user_id", "u1"}},
       {{"error", "No active team for this conversation. Create a team first with mirbex_create_team."}}},
      {"team not running",
       {{"tool", "team_members"}, {"conversation_id", "c-member"}, {"user_id", "u1"}},
       {{"error", "No active team session. The team may still be starting up."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.body), c.expected);
  }
}

// Fills the session's endpoint slot without a real server: nothing listens on the port it reports,
// and stopping it finishes at once.
class GuideEndpoint final : public TeamMcpEndpoint {
 public:
  std::uint16_t port() const override { return 4100; }
  boost::asio::awaitable<void> stop() override { co_return; }
};

TEST_F(GuideServerTest, TeamToolsRunAsTheCallersOwnSlot) {
  inject();
  // Team t-9 runs with a lead and the caller as its teammate; a second
  // conversation of the team has no slot id in its binding.
  conversations->add("c-mate", "u1", Json{{"teamId", "t-9"}});
  Team team;
  team.id = "t-9";
  team.name = "Nine";
  // The agents are tied to the callers by conversation id: c-member belongs to s-9, the slot its
  // binding also names, and c-mate to s-mate, which its binding does not name.
  team.agents = {TeamAgent{"s-lead", "Lead", TeammateRole::Lead, "c-lead", "claude", "m", {}, {}, {}, {}},
                 TeamAgent{"s-9", "Nine", TeammateRole::Teammate, "c-member", "codex", "m", {}, {}, {}, {}},
                 TeamAgent{"s-mate", "Mate", TeammateRole::Teammate, "c-mate", "codex", "m", {}, {}, {}, {}}};
  auto mailbox = std::make_shared<Mailbox>(db.repository);
  auto board = std::make_shared<TaskBoard>(db.repository);
  // Made from the same mailbox and board that the session gets below, so tools and scheduler work
  // on the same state.
  auto scheduler = std::make_shared<TeammateManager>("t-9", team.agents, mailbox, board, events, "u1");
  // The run manager takes the scheduler's emitter instead of one of its own, so both publish for
  // the same team and user. `parts` is moved into the session afterwards and must not be read
  // again.
  TeamSession::Parts parts{.team = team,
                           .user_id = "u1",
                           .mcp = std::make_shared<GuideEndpoint>(),
                           .slot_tokens = std::make_shared<SlotTokens>(),
                           .mailbox = mailbox,
                           .task_board = board,
                           .scheduler = scheduler,
                           .run_manager = std::make_shared<TeamRunManager>("t-9", scheduler->emitter()),
                           .events = events,
                           .service = service};
  // This is what the "team not running" case above lacks: with a session registered for t-9, the
  // same call from c-member gets a result.
  ASSERT_TRUE(service->register_session(std::make_shared<TeamSession>(std::move(parts))));

  auto members = answer({{"tool", "team_members"}, {"conversation_id", "c-member"}, {"user_id", "u1"}});
  ASSERT_TRUE(members.contains("result")) << members;
  // The tool's own text, not quoted again.
  EXPECT_NE(members["result"].get<std::string>().find("\"Nine\""), std::string::npos) << members;
  // A lead-only tool refused for a teammate caller: the caller's own role.
  auto spawn = answer({{"tool", "team_spawn_agent"},
                       {"conversation_id", "c-member"},
                       {"user_id", "u1"},
                       {"args", {{"name", "X"}}}});
  // The caller's slot s-9 is a teammate. The team does have a lead, so this refusal shows that the
  // tool ran under the caller's own role.
  EXPECT_EQ(spawn, (Json{{"error", "Only Lead can spawn agents"}}));
  // The prefix alone is no tool. The caller is c-mate, whose binding has no slot id, and it is not
  // refused for that.
  EXPECT_EQ(answer({{"tool", "team_"}, {"conversation_id", "c-mate"}, {"user_id", "u1"}}),
            (Json{{"error", "Unknown tool: team_"}}));
  // Bound to the team like c-mate and also without a slot id, but no agent has this conversation.
  // With nothing to match, the call is refused and does not fall back to another slot.
  conversations->add("c-stray", "u1", Json{{"teamId", "t-9"}});
  EXPECT_EQ(answer({{"tool", "team_members"}, {"conversation_id", "c-stray"}, {"user_id", "u1"}}),
            (Json{{"error", "Agent with conversation_id=c-stray not found in team t-9"}}));
}

// The answer object inside a tool result's text; null when the reply is no
// tool result.
Json created_team(const Json& reply) {
  // A success carries "result" and nothing beside it, so an "error" or stray member next to it
  // fails here.
  EXPECT_EQ(reply.size(), 1u) << reply;
  // The type is checked before the text is taken out, so an error reply gives null and fails the
  // caller's assertion instead of throwing.
  if (!reply.contains("result") || !reply["result"].is_string()) return Json();
  auto parsed = common::json::parse(reply["result"].get<std::string>());
  EXPECT_TRUE(parsed) << reply;
  return parsed ? *parsed : Json();
}

TEST_F(GuideServerTest, CreateTeamMakesTheCallerTheLeadOfItsOwnersTeam) {
  inject();
  // The three spaces in the summary are deliberate: the team's name has to lose them and the task
  // summary has to keep them. A workspace is given to see what becomes of it.
  const Json body = {{"tool", "mirbex_create_team"},
                     {"conversation_id", "c-solo"},
                     {"user_id", "u1"},
                     {"backend", "codex"},
                     {"model", "gpt"},
                     {"args", {{"summary", "Build   a small web shop with a cart"}, {"workspace", "/tmp"}}}};
  // A success is a tool result like any other, its text the answer object.
  auto created = created_team(answer(body));
  ASSERT_TRUE(created.contains("teamId")) << created;
  const std::string team_id = created["teamId"];
  // The first five words of the summary, joined by single spaces: "with a cart" is cut off and the
  // wide gap after "Build" is gone.
  EXPECT_EQ(created["name"], "Build a small web shop");
  EXPECT_EQ(created["route"], "/team/" + team_id);
  EXPECT_EQ(created["status"], "team_created");
  // The full summary is repeated with its wide gap, unlike the name above.
  EXPECT_TRUE(created["next_step"].get<std::string>().ends_with(
      "Task summary: Build   a small web shop with a cart"));

  auto row = runtime.block_on(db.repository->get_team(team_id));
  // Two layers are checked: the outer one says that the query worked, the inner one that a team
  // with this id exists.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->user_id, "u1");
  // The caller sent "/tmp", and the saved team has no workspace: the argument is not taken over.
  EXPECT_EQ((*row)->workspace, "");
  auto team = Team::from_row(**row);
  // A single agent: the calling conversation itself becomes the lead, and no new conversation is
  // made for it.
  ASSERT_TRUE(team && team->agents.size() == 1);
  EXPECT_EQ(team->agents[0].conversation_id, "c-solo");
  EXPECT_EQ(team->agents[0].name, "Leader");
  EXPECT_EQ(team->agents[0].backend, "codex");
  // The lead is recorded by slot id, not by conversation id, so it has to match the slot given to
  // that one agent.
  EXPECT_EQ(team->lead_agent_id, team->agents[0].slot_id);
  // The team id is also written into the conversation's own data. That binding is what the next
  // call runs into.
  EXPECT_EQ(conversations->get("c-solo")->extra.value("teamId", ""), team_id);

  // A second call from the same conversation is refused.
  EXPECT_EQ(answer(body), (Json{{"error",
                                 "This conversation already belongs to a team. Cannot create another "
                                 "team from here."}}));

  // No row names a conversation or user, so the existing team of c-solo plays no part. In the long
  // summary both words count among the first five, so the name is 300 + 1 + 4 = 305 characters and
  // the fault is laid on "summary"; a name given by the caller is faulted as "name".
  struct Case {
    const char* name;
    Json body;
    Json expected;
  } cases[] = {
      {"summary not a text",
       {{"tool", "mirbex_create_team"}, {"args", {{"summary", 7}}}},
       {{"error", "invalid type for `summary`: integer `7`, expected a string"}, {"field", "summary"}}},
      {"summary missing",
       {{"tool", "mirbex_create_team"}, {"args", {{"name", "n"}}}},
       {{"error", "missing required field: summary"}, {"field", "summary"}}},
      {"summary null",
       {{"tool", "mirbex_create_team"}, {"args", {{"summary", nullptr}}}},
       {{"error", "missing required field: summary"}, {"field", "summary"}}},
      {"name not a text",
       {{"tool", "mirbex_create_team"}, {"args", {{"summary", "s"}, {"name", Json::array()}}}},
       {{"error", "invalid type for `name`: sequence, expected a string"}, {"field", "name"}}},
      {"unknown backend",
       {{"tool", "mirbex_create_team"}, {"backend", "nope"}, {"args", {{"summary", "s"}}}},
       {{"error", "Invalid request: unsupported backend: nope"}}},
      // The name taken from the summary is refused as the summary's.
      {"a summary whose first words are past a name's bound",
       {{"tool", "mirbex_create_team"}, {"args", {{"summary", std::string(300, 'w') + " more"}}}},
       {{"error",
         "summary: the team name taken from the summary's first words is 305 characters; the limit is 256 "
         "characters"},
        {"field", "summary"}}},
      {"a name given past its bound",
       {{"tool", "mirbex_create_team"}, {"args", {{"summary", "s"}, {"name", std::string(300, 'n')}}}},
       {{"error", "Invalid request: name is 300 characters; the limit is 256 characters"},
        {"field", "name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.body), c.expected);
  }
  // Without a conversation the lead gets a new one, for the default user.
  auto fresh = created_team(
      answer({{"tool", "mirbex_create_team"}, {"args", {{"summary", "one two"}, {"name", ""}}}}));
  // The name was given as an empty text, and it is kept as such. Only a name that is left out is
  // made from the summary, which would have given "one two".
  ASSERT_TRUE(fresh.contains("teamId")) << fresh;
  EXPECT_EQ(fresh["name"], "");
  auto fresh_row = runtime.block_on(db.repository->get_team(fresh["teamId"].get<std::string>()));
  ASSERT_TRUE(fresh_row && *fresh_row);
  // The request named no user, so the team is saved under the default user's id and not under an
  // empty one.
  EXPECT_EQ((*fresh_row)->user_id, "system_default_user");
  auto fresh_team = Team::from_row(**fresh_row);
  // No backend was sent either, and the lead gets "claude".
  EXPECT_EQ(fresh_team->agents[0].backend, "claude");
}

}  // namespace
}  // namespace mirbex::team::guide
