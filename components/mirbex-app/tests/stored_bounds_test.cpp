// Every route of the running server that stores a name, a description, a
// launch setting, an address or a key, with a value past its bound and with
// a NUL character: each refused the same way (400, the text naming the field
// and its limit, details.field), whatever the road (create, edit, import,
// rename, a mode switch, a connection test), and nothing of it stored.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/http/testing/request_builder.hpp"

using mirbex::Json;
using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

// Starts an in-process server in local mode and sends it HTTP requests that carry this token. The
// first test creates one object of each kind that the edit routes need, then walks a table of
// roads, sending each road's request once with a value one past its limit and once with a NUL
// inside. The second does the same with malformed addresses and ends with an import that succeeds
// in part. Both read every list before and after the refusals, and equal texts show that nothing
// was stored. The setup requests must therefore come before the first reading.
const std::string kBoundsToken = "stored-bounds-token-0123456789-abcdefghij";

// Counts pieces, not bytes: 257 times "é" is 257 characters but 514 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class StoredBounds : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has a server of its own. The token
  // set here has to equal the one that send puts in its header.
  StoredBounds()
      : server_([](AppConfig& config) {
          config.local = true;
          config.local_token = LocalToken::create(kBoundsToken);
        }) {}

  Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    // Any method other than GET, PUT and PATCH is sent as a POST.
    RequestBuilder builder = method == "GET"     ? RequestBuilder::get(target)
                             : method == "PUT"   ? RequestBuilder::put(target)
                             : method == "PATCH" ? RequestBuilder::patch(target)
                                                 : RequestBuilder::post(target);
    if (method != "GET") builder.json(body);
    // The Host header carries the port the server really listens on, so it is put together for
    // each request.
    builder.header("Host", "127.0.0.1:" + std::to_string(server_.port()))
        .header("x-mirbex-local-token", kBoundsToken);
    return builder.send(server_.port());
  }
  // A reply that is no JSON becomes a null value, so a comparison on one of its fields fails with
  // the reply's status at hand instead of throwing here.
  static Json body_of(const Reply& reply) { return mirbex::common::json::parse(reply.body).value_or(Json()); }
  // The `data` of a 2xx answer.
  Json made(const std::string& method, const std::string& target, const Json& body) {
    const auto reply = send(method, target, mirbex::common::json::to_text(body));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so only compile
    // in functions returning void.
    EXPECT_GE(reply.status, 200) << target << " " << reply.body;
    EXPECT_LT(reply.status, 300) << target << " " << reply.body;
    return body_of(reply)["data"];
  }
  // What every list of stored things reads, to tell that a refusal stored
  // nothing.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // The raw bodies are kept in this fixed order. Comparing them catches a changed field of an
    // existing item as well as an added item, as far as the lists show it.
    for (const char* list : {"/api/mcp/servers", "/api/conversations", "/api/assistants", "/api/cron/jobs",
                             "/api/providers", "/api/remote-agents", "/api/agents", "/api/channel/plugins"})
      out.push_back(send("GET", list).body);
    return out;
  }

  InProcessServer server_;
};

// One road: the request carrying `value` where the field is.
struct Road {
  // Used only for the trace, to tell which road a failure belongs to.
  std::string name;
  std::string method;
  std::string target;
  // Called twice per road, once with the overlong value and once with the NUL value, so it must
  // build a fresh body each time.
  std::function<Json(const std::string&)> body;
  // The exact path the server must report, in the error text and in details.field alike; array
  // items carry their index, as in "transport.args[1]".
  std::string field;
  std::string piece;  // the value past the bound is limit + 1 of these
  std::size_t limit;
  // The word expected in the error text, "characters" or "bytes". It also says how the limit is
  // counted, which matters once a piece takes more than one byte.
  std::string units;
};

// Everything an edit needs is created first, through the same API, so that the edit roads point at
// real ids. A refusal there is then owed to the value and not to a missing object.
TEST_F(StoredBounds, EveryRoadThatStoresAValueRefusesItPastItsBoundNamingTheField) {
  // What the edits edit.
  const std::string mcp =
      made("POST", "/api/mcp/servers",
           Json{{"name", "files"}, {"transport", {{"type", "stdio"}, {"command", "npx"}}}})["id"];
  const std::string conversation =
      made("POST", "/api/conversations", Json{{"type", "acp"}, {"extra", Json::object()}})["id"];
  const std::string assistant =
      made("POST", "/api/assistants",
           Json{{"id", "writer"}, {"name", "Writer"}, {"preset_agent_type", "codex"}})["id"];
  // The job refers to the conversation made above, so that one has to exist first.
  const std::string job = made("POST", "/api/cron/jobs",
                               Json{{"name", "daily"},
                                    {"schedule", {{"kind", "every"}, {"every_ms", 3600000}}},
                                    {"message", "go"},
                                    {"conversation_id", conversation},
                                    {"agent_type", "acp"},
                                    {"created_by", "user"}})["id"];
  const std::string provider = made("POST", "/api/providers",
                                    Json{{"platform", "openai"},
                                         {"name", "p"},
                                         {"base_url", "https://h.example/v1"},
                                         {"api_key", "sk-1"}})["id"];
  const std::string remote =
      made("POST", "/api/remote-agents",
           Json{{"name", "r"}, {"protocol", "acp"}, {"url", "ws://h.example"}, {"auth_type", "none"}})["id"];
  std::string catalogue;
  const Json agents = body_of(send("GET", "/api/agents"));
  // Takes the id of the first agent whose source is "builtin". The launch-config road needs a
  // catalogue agent, and this test creates none itself.
  for (const auto& agent : agents["data"])
    if (catalogue.empty() && agent.value("agent_source", std::string()) == "builtin")
      catalogue = agent["id"].get<std::string>();
  ASSERT_FALSE(catalogue.empty()) << agents.dump().substr(0, 2000);

  // Lays the changes over a minimal transport: a "command" replaces "npx", while "args" or "env"
  // is added beside it. With no changes the base comes back as it is.
  auto stdio = [](Json changes) {
    Json transport{{"type", "stdio"}, {"command", "npx"}};
    for (const auto& [key, value] : changes.items()) transport[key] = value;
    return transport;
  };
  auto mcp_server = [&](const std::string& name, Json transport) {
    return Json{{"name", name}, {"transport", std::move(transport)}};
  };
  // Takes the body by value, so the shared bases below stay unchanged from one road to the next.
  // The key is replaced if present and added if not.
  auto with = [](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  const Json custom{{"name", "mine"}, {"command", "no-such-agent-cli-for-mirbex"}};
  // A complete job body, from which each cron create road changes a single field.
  const Json cron_job{{"name", "j"},         {"schedule", {{"kind", "every"}, {"every_ms", 3600000}}},
                      {"message", "go"},     {"conversation_id", conversation},
                      {"agent_type", "acp"}, {"created_by", "user"}};
  const Json provider_body{
      {"platform", "openai"}, {"name", "q"}, {"base_url", "https://h.example/v1"}, {"api_key", "k"}};
  const Json remote_body{
      {"name", "s"}, {"protocol", "acp"}, {"url", "ws://h.example"}, {"auth_type", "bearer"}};

  // Around the tested value each body holds short, ordinary values, so that only the tested field
  // can be named in the refusal. The custom agent edit aims at "nobody", an id this test never
  // creates: the 400 expected there means that the value is judged before a missing agent is
  // reported.
  const Road roads[] = {
      // MCP servers
      {"MCP create, name", "POST", "/api/mcp/servers",
       [&](const auto& v) { return mcp_server(v, stdio({})); }, "name", "n", 256, "characters"},
      {"MCP create, argument", "POST", "/api/mcp/servers",
       [&](const auto& v) {
         // The long value comes second on purpose: the error must point at index 1, not merely at
         // the list.
         return mcp_server("a", stdio({{"args", {"-y", v}}}));
       },
       "transport.args[1]", "a", 16384, "bytes"},
      {"MCP create, environment", "POST", "/api/mcp/servers",
       [&](const auto& v) {
         // For a map the path ends in the variable's name, hence transport.env.TOKEN.
         return mcp_server("e", stdio({{"env", {{"TOKEN", v}}}}));
       },
       "transport.env.TOKEN", "t", 32768, "bytes"},
      {"MCP edit, command", "PUT", "/api/mcp/servers/" + mcp,
       [&](const auto& v) {
         return Json{{"transport", stdio({{"command", v}})}};
       },
       "transport.command", "c", 4096, "bytes"},
      {"MCP edit, description", "PUT", "/api/mcp/servers/" + mcp,
       [&](const auto& v) {
         return Json{{"description", v}};
       },
       "description", "d", 4096, "characters"},
      {"MCP import, name", "POST", "/api/mcp/servers/import",
       [&](const auto& v) {
         // The first server is fine and the second is not. The whole import is refused, and "ok"
         // must not turn up in the lists afterwards.
         return Json{{"servers", {mcp_server("ok", stdio({})), mcp_server(v, stdio({}))}}};
       },
       "servers[1].name", "i", 256, "characters"},
      {"MCP connection test, argument", "POST", "/api/mcp/test-connection",
       [&](const auto& v) {
         return mcp_server("t", stdio({{"args", {v}}}));
       },
       "transport.args[0]", "t", 16384, "bytes"},
      // conversations
      {"conversation create, name", "POST", "/api/conversations",
       [&](const auto& v) {
         // "é" takes two bytes in UTF-8, so this road tells counting characters from counting
         // bytes: the text must say 257, not 514.
         return Json{{"type", "acp"}, {"name", v}, {"extra", Json::object()}};
       },
       "name", "é", 256, "characters"},
      {"conversation create, mode", "POST", "/api/conversations",
       [&](const auto& v) {
         return Json{{"type", "acp"}, {"extra", {{"session_mode", v}}}};
       },
       "extra.session_mode", "m", 64, "characters"},
      {"conversation rename", "PATCH", "/api/conversations/" + conversation,
       [&](const auto& v) {
         return Json{{"name", v}};
       },
       "name", "r", 256, "characters"},
      {"conversation mode in the extra", "PATCH", "/api/conversations/" + conversation,
       [&](const auto& v) {
         return Json{{"extra", {{"session_mode", v}}}};
       },
       "extra.session_mode", "m", 64, "characters"},
      {"conversation mode switch", "PUT", "/api/conversations/" + conversation + "/mode",
       [&](const auto& v) {
         // The same setting as in the two extra.session_mode roads, with the same limit of 64, but
         // named "mode" after this request's own field.
         return Json{{"mode", v}};
       },
       "mode", "m", 64, "characters"},
      // assistants
      {"assistant create, name", "POST", "/api/assistants",
       [&](const auto& v) {
         return Json{{"name", v}, {"preset_agent_type", "codex"}};
       },
       "name", "é", 256, "characters"},
      {"assistant edit, description", "PUT", "/api/assistants/" + assistant,
       [&](const auto& v) {
         return Json{{"description", v}};
       },
       "description", "d", 4096, "characters"},
      // scheduled jobs
      {"cron create, name", "POST", "/api/cron/jobs",
       [&](const auto& v) { return with(cron_job, "name", v); }, "name", "n", 120, "characters"},
      {"cron edit, name", "PUT", "/api/cron/jobs/" + job,
       [&](const auto& v) {
         return Json{{"name", v}};
       },
       "name", "n", 120, "characters"},
      {"cron create, message", "POST", "/api/cron/jobs",
       [&](const auto& v) { return with(cron_job, "message", v); }, "message", "m", 4000, "characters"},
      {"cron create, prompt", "POST", "/api/cron/jobs",
       [&](const auto& v) {
         // The prompt stands in for the message, so the message is taken out of the copy and the
         // error has to name "prompt".
         Json body = cron_job;
         body.erase("message");
         body["prompt"] = v;
         return body;
       },
       "prompt", "m", 4000, "characters"},
      {"cron edit, message", "PUT", "/api/cron/jobs/" + job,
       [&](const auto& v) {
         return Json{{"message", v}};
       },
       "message", "m", 4000, "characters"},
      // chat bots: an enable stores the credentials, a test sends them
      {"chat bot enable, Telegram token", "POST", "/api/channel/plugins/enable",
       [&](const auto& v) {
         return Json{{"plugin_id", "telegram"}, {"config", {{"credentials", {{"token", v}}}}}};
       },
       // (Named by the request's reader, which holds a key to the same bound.)
       "config.credentials.token", "t", 16384, "bytes"},
      {"chat bot enable, Slack bot token", "POST", "/api/channel/plugins/enable",
       [&](const auto& v) {
         // The other token is short and present, so the error must pick out the one that is too
         // long; the next road swaps the two.
         return Json{{"plugin_id", "slack"},
                     {"config", {{"credentials", {{"bot_token", v}, {"app_token", "xapp-1"}}}}}};
       },
       "config.credentials.bot_token", "t", 16384, "bytes"},
      {"chat bot enable, Slack app token", "POST", "/api/channel/plugins/enable",
       [&](const auto& v) {
         return Json{{"plugin_id", "slack"},
                     {"config", {{"credentials", {{"bot_token", "xoxb-1"}, {"app_token", v}}}}}};
       },
       "config.credentials.app_token", "t", 16384, "bytes"},
      {"chat bot test, Telegram token", "POST", "/api/channel/plugins/test",
       [&](const auto& v) {
         // The test request has its token at the top level, so the path is plain "token" and not
         // config.credentials.token.
         return Json{{"plugin_id", "telegram"}, {"token", v}};
       },
       "token", "t", 16384, "bytes"},
      // providers
      {"provider create, name", "POST", "/api/providers",
       [&](const auto& v) { return with(provider_body, "name", v); }, "name", "p", 256, "characters"},
      {"provider edit, key", "PUT", "/api/providers/" + provider,
       [&](const auto& v) {
         return Json{{"api_key", v}};
       },
       "api_key", "k", 16384, "bytes"},
      // remote agents
      {"remote agent create, name", "POST", "/api/remote-agents",
       [&](const auto& v) { return with(remote_body, "name", v); }, "name", "r", 256, "characters"},
      {"remote agent edit, token", "PUT", "/api/remote-agents/" + remote,
       [&](const auto& v) {
         return Json{{"auth_token", v}};
       },
       "auth_token", "t", 16384, "bytes"},
      {"remote agent connection test, token", "POST", "/api/remote-agents/test-connection",
       [&](const auto& v) {
         // A connection test is held to the same limit as the edit that stores the token.
         return Json{{"url", "ws://h.example"}, {"auth_token", v}};
       },
       "auth_token", "t", 16384, "bytes"},
      // custom and catalogue agents
      {"custom agent create, name", "POST", "/api/agents/custom",
       [&](const auto& v) { return with(custom, "name", v); }, "name", "n", 256, "characters"},
      {"custom agent create, environment", "POST", "/api/agents/custom",
       [&](const auto& v) {
         // Here the environment is a list of name and value pairs, so the path is env[0].value,
         // where an MCP transport would give the variable's name.
         return with(custom, "env", Json::array({{{"name", "K"}, {"value", v}}}));
       },
       "env[0].value", "v", 32768, "bytes"},
      {"custom agent edit, argument", "PUT", "/api/agents/custom/nobody",
       [&](const auto& v) { return with(custom, "args", Json::array({v})); }, "args[0]", "a", 16384, "bytes"},
      {"custom agent connection test, command", "POST", "/api/agents/custom/try-connect",
       [&](const auto& v) {
         return Json{{"command", v}};
       },
       "command", "c", 4096, "bytes"},
      {"catalogue agent launch, argument", "PUT", "/api/agents/" + catalogue + "/launch-config",
       [&](const auto& v) {
         return Json{{"command", "npx"}, {"args", Json::array({v})}};
       },
       "args[0]", "a", 16384, "bytes"},
  };

  // Read after the setup and before the first refusal, so that the setup's own objects are part of
  // both readings.
  const auto before = stored();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    // One past the limit is the smallest value that must be refused: for a limit of 256 the field
    // gets 257 pieces.
    const std::string over = repeat(road.piece, road.limit + 1);
    const auto past = send(road.method, road.target, mirbex::common::json::to_text(road.body(over)));
    // The reply is cut to 300 bytes in failure output, as it may repeat a value of many kilobytes.
    EXPECT_EQ(past.status, 400) << past.body.substr(0, 300);
    // For the MCP create road this reads "name is 257 characters; the limit is 256 characters".
    EXPECT_EQ(body_of(past)["error"], fmt::format("{} is {} {}; the limit is {} {}", road.field,
                                                  road.limit + 1, road.units, road.limit, road.units));
    EXPECT_EQ(body_of(past)["code"], "BAD_REQUEST");
    // The extra parentheses keep the commas within the braces from splitting the macro's
    // arguments. The comparison is of the whole object, so details may hold no other key.
    EXPECT_EQ(body_of(past)["details"], (Json{{"field", road.field}}));
    // The length 3 is given because a string built from the literal alone would end at the NUL and
    // be just "a". Three bytes are within every limit in the table, so only the NUL can be the
    // reason for the refusal.
    const auto nul =
        send(road.method, road.target, mirbex::common::json::to_text(road.body(std::string("a\0b", 3))));
    EXPECT_EQ(nul.status, 400) << nul.body.substr(0, 300);
    EXPECT_EQ(body_of(nul)["error"], road.field + " must not contain a NUL character");
    EXPECT_EQ(body_of(nul)["details"], (Json{{"field", road.field}}));
  }
  // Checked once after all roads, so a difference here does not tell which road stored something.
  EXPECT_EQ(stored(), before);
}

// An address that is none is refused on every road that stores one, and an
// assistant import refuses the item with the same text, taking the others.
TEST_F(StoredBounds, AddressesThatAreNoneAndImportedItemsAreRefusedAlike) {
  // Needed only by the PUT case below, which edits its base_url.
  const std::string provider = made("POST", "/api/providers",
                                    Json{{"platform", "openai"},
                                         {"name", "p"},
                                         {"base_url", "https://h.example/v1"},
                                         {"api_key", "sk-1"}})["id"];
  // The shared end of the message; each case puts its field's path in front. Remote agents take ws
  // addresses and so spell out a text of their own.
  const std::string http = "must be an absolute http:// or https:// URL with a host";
  // Most of the addresses have a scheme with no host after it; the provider edit has a host with a
  // space in it. The conversation case shows the path through a nested list.
  struct Case {
    std::string method, target;
    Json body;
    std::string field, error;
  } cases[] = {
      {"POST", "/api/providers",
       Json{{"platform", "openai"}, {"name", "q"}, {"base_url", "http://"}, {"api_key", "k"}}, "base_url",
       "base_url " + http},
      {"PUT", "/api/providers/" + provider, Json{{"base_url", "https://exa mple.com"}}, "base_url",
       "base_url " + http},
      {"POST", "/api/mcp/servers",
       Json{{"name", "w"}, {"transport", {{"type", "http"}, {"url", "https://"}}}}, "transport.url",
       "transport.url " + http},
      {"POST", "/api/remote-agents",
       Json{{"name", "r"}, {"protocol", "acp"}, {"url", "ws://"}, {"auth_type", "none"}}, "url",
       "url must be an absolute ws:// or wss:// URL with a host"},
      {"POST", "/api/conversations",
       Json{{"type", "mirbex"},
            {"extra",
             {{"session_mcp_servers",
               Json::array({{{"id", "s"},
                             {"name", "web"},
                             {"transport", {{"type", "http"}, {"url", "http://"}}}}})}}}},
       "extra.session_mcp_servers[0].transport.url", "extra.session_mcp_servers[0].transport.url " + http},
  };
  const auto before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.field);
    const auto reply = send(c.method, c.target, mirbex::common::json::to_text(c.body));
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
    EXPECT_EQ(body_of(reply)["error"], c.error);
    EXPECT_EQ(body_of(reply)["details"], (Json{{"field", c.field}}));
  }
  // Compared before the import below, which does store an assistant and would change the lists.
  EXPECT_EQ(stored(), before);

  // Unlike the MCP import, this one is judged item by item: "long" has a name of 257 characters
  // and fails, "fine" is taken, and the request as a whole answers 200.
  const auto imported = send(
      "POST", "/api/assistants/import",
      mirbex::common::json::to_text(
          Json{{"assistants",
                Json::array({{{"id", "long"}, {"name", repeat("n", 257)}, {"preset_agent_type", "codex"}},
                             {{"id", "fine"}, {"name", "Fine"}, {"preset_agent_type", "codex"}}})}}));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json data = body_of(imported)["data"];
  EXPECT_EQ(data["imported"], 1);
  EXPECT_EQ(data["failed"], 1);
  // The item's error has the usual text behind "Bad request: ", and the field is plain "name",
  // without the item's place in the list.
  EXPECT_EQ(data["errors"][0]["error"], "Bad request: name is 257 characters; the limit is 256 characters");
  // The failed item must not be stored under its id either.
  EXPECT_EQ(send("GET", "/api/assistants/long").status, 404);
}

}  // namespace
