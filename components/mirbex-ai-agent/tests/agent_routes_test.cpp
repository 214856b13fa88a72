// The /api/agents routes over loopback HTTP, as a new user meets them: the
// catalogue with its masks, diagnostics and the command health check,
// enablement and launch settings, and custom agents guarded by a real
// connection probe of the scripted ACP agent (and of a real agent CLI).

#include <gtest/gtest.h>

#include "agent_routes_support.hpp"
#include "real_agent_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;

// Seeds catalogue rows, drives the agent routes over HTTP and compares both the reply and the
// stored row with what is expected. catalogue_row() and custom_body() supply valid defaults, so a
// test changes just the part it is about. Rows go in through add_agent() before serve(), while
// custom agents are created through the route afterwards and have to pass a probe that starts the
// scripted agent. Replies show secrets to a browser as "***" plus an ending, whereas agent_row()
// returns the opened value; comparing the two tells whether a mask was stored in place of a
// secret.
db::UpsertAgentMetadataParams catalogue_row(std::string id, std::string name, std::string type = "acp",
                                            std::string source = "builtin", std::int64_t sort_order = 100) {
  db::UpsertAgentMetadataParams row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.agent_type = std::move(type);
  row.agent_source = std::move(source);
  row.sort_order = sort_order;
  row.command = "python3";
  row.enabled = true;
  return row;
}

// A custom agent body that starts the scripted agent in `mode`.
std::string custom_body(const std::string& name, const std::string& mode, const std::string& env = "[]",
                        const std::string& extra = "") {
  return fmt::format(R"({{"name":{},"command":"  python3  -u ","args":["{}","{}"],"env":{}{}}})",
                     Json(name).dump(), fake_agent_script(), mode, env, extra);
}

class AgentRoutes : public AgentRoutesTest {
 protected:
  // An error reply carries no "data", which gives null here, so a later comparison fails instead
  // of finding old content.
  Json data(const Reply& reply) { return json_of(reply)["data"]; }
  // Goes through the whole creation, probe included, so the body must describe an agent that can
  // start and complete its handshake. A refusal is reported with the reply's text, and the test
  // continues with null.
  Json created(const std::string& body, Caller caller = Caller::Browser) {
    const auto reply = send(RequestBuilder::post("/api/agents/custom").json(body), caller);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return data(reply);
  }
};

// Order is by sort_order, then by name: m1 has 5, while b2 and b1 share 10 and "Alpha" precedes
// "beta" by byte value. The remote, gemini and codex rows have sort_order 1, so they would lead
// the list if they were not left out.
TEST_F(AgentRoutes, TheCatalogueShowsAcpAndMirbexAgentsInOrderWithSecretsMaskedForBrowsers) {
  auto with_env = catalogue_row("b1", "beta", "acp", "builtin", 10);
  with_env.env = R"([{"name":"LONG","value":"abcdefghijkl"},{"name":"FOUR","value":"abcd"},)"
                 R"({"name":"NONE","value":"","description":"d"}])";
  // The flag itself stays readable and the value after it is masked to its last four characters,
  // "***5432".
  with_env.args = R"(["--api-key","sk-arg-98765432"])";
  add_agent(with_env);
  add_agent(catalogue_row("b2", "Alpha", "acp", "builtin", 10));  // upper case sorts first
  add_agent(catalogue_row("m1", "engine", "mirbex", "internal", 5));
  add_agent(catalogue_row("r1", "remote one", "remote", "builtin", 1));
  add_agent(catalogue_row("g1", "gemini one", "gemini", "builtin", 1));
  add_agent(catalogue_row("c1", "codex one", "codex", "builtin", 1));
  serve();
  // Both routes must apply the same filter, order and masks, so the same checks run on each; the
  // route is printed with a failure.
  for (const std::string route : {"/api/agents", "/api/agents/diagnostics"}) {
    const auto browser = data(send(RequestBuilder::get(route)));
    std::vector<std::string> ids;
    for (const auto& agent : browser) ids.push_back(agent["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "b2", "b1"})) << route;
    // Three lengths, three results: twelve characters keep their last four, a value of four shows
    // none of them, since the ending would be the whole secret, and an empty value stays empty,
    // which tells the user that nothing is set.
    EXPECT_EQ(browser[2]["env"],
              Json::parse(R"([{"name":"LONG","value":"***ijkl"},{"name":"FOUR","value":"***"},
        {"name":"NONE","value":"","description":"d"}])"))
        << route;
    EXPECT_EQ(browser[2]["args"], Json::parse(R"(["--api-key","***5432"])")) << route;
    const auto desktop = data(send(RequestBuilder::get(route), Caller::Desktop));
    EXPECT_EQ(desktop[2]["env"][0]["value"], "abcdefghijkl") << route;
    EXPECT_EQ(desktop[2]["args"][1], "sk-arg-98765432") << route;
    // Index 1 is b2, written without an environment: the key is absent from the reply, not null or
    // an empty list.
    EXPECT_FALSE(desktop[1].contains("env")) << route;
  }
  const auto refreshed = send(RequestBuilder::post("/api/agents/refresh"));
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(data(refreshed).size(), 3u);
  // The refresh reply carries the catalogue too, so it has to mask for browsers like the two
  // reading routes.
  EXPECT_EQ(data(refreshed)[2]["env"][0]["value"], "***ijkl");
}

TEST_F(AgentRoutes, DiagnosticsSayWhyAnAgentCannotStart) {
  // Its command is the default python3, so the test needs that program in PATH.
  add_agent(catalogue_row("ok", "fine"));
  auto missing = catalogue_row("gone", "missing");
  missing.command = "no-such-agent-cli-for-mirbex";
  add_agent(missing);
  auto off = catalogue_row("off", "switched off");
  off.enabled = false;
  add_agent(off);
  serve();
  const auto diagnostics = data(send(RequestBuilder::get("/api/agents/diagnostics")));
  ASSERT_EQ(diagnostics.size(), 3u);
  std::map<std::string, Json> by_id;
  // Indexed by id so that the checks do not depend on the order of the three rows, which share one
  // sort_order.
  for (const auto& d : diagnostics) by_id[d["id"]] = d;
  // An agent that can start has no reason key at all, as opposed to a null one.
  EXPECT_FALSE(by_id["ok"].contains("unavailable_reason"));
  EXPECT_EQ(by_id["ok"]["available"], true);
  // This row's command exists, so the reason comes from the switch alone.
  EXPECT_EQ(by_id["off"]["unavailable_reason"], Json::parse(R"({"kind":"disabled"})"));
  EXPECT_EQ(by_id["gone"]["unavailable_reason"],
            Json::parse(R"({"kind":"command_missing","command":"no-such-agent-cli-for-mirbex"})"));
}

// The check finds a row by its backend, not by its id, which is why both rows set one. A missing
// command or an unknown backend is a result and answers 200; 400 and 415 are left for requests
// that cannot be read.
TEST_F(AgentRoutes, TheCommandHealthCheckReportsInsideA200Reply) {
  auto found = catalogue_row("b1", "python agent");
  found.backend = "pyagent";
  add_agent(found);
  auto missing = catalogue_row("b2", "missing agent");
  missing.backend = "gone";
  missing.command = "no-such-agent-cli-for-mirbex";
  add_agent(missing);
  serve();
  const auto ok =
      send(RequestBuilder::post("/api/agents/health-check").json(R"({"backend":"pyagent","x":1})"));
  // The extra key "x" in the body is ignored, not refused.
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(data(ok)["available"], true);
  EXPECT_TRUE(data(ok).contains("latency"));
  EXPECT_FALSE(data(ok).contains("error"));
  const auto gone =
      data(send(RequestBuilder::post("/api/agents/health-check").json(R"({"backend":"gone"})")));
  EXPECT_EQ(gone["available"], false);
  EXPECT_TRUE(gone.contains("latency"));
  // The text names the backend the caller asked for, not the command that was looked up.
  EXPECT_EQ(gone["error"], "Spawn command for backend 'gone' not found in PATH");
  // Matched exactly: no trimming, no case folding.
  const auto unknown =
      data(send(RequestBuilder::post("/api/agents/health-check").json(R"({"backend":" PyAgent"})")));
  // Comparing the whole object also shows that no latency is reported here, unlike for a row whose
  // command is missing. The backend is quoted with its leading blank, exactly as sent.
  EXPECT_EQ(unknown,
            Json::parse(R"({"available":false,"error":"No agent_metadata row for backend ' PyAgent'"})"));
  const auto no_backend = send(RequestBuilder::post("/api/agents/health-check").json(R"({})"));
  EXPECT_EQ(no_backend.status, 400);
  EXPECT_EQ(error_of(no_backend), "Invalid JSON request body.");
  const auto text =
      send(RequestBuilder::post("/api/agents/health-check").body("{}").header("content-type", "text/plain"));
  // The body "{}" also lacks the backend, which gave 400 above; 415 shows that the content type is
  // judged first.
  EXPECT_EQ(text.status, 415);
}

TEST_F(AgentRoutes, EnablementIsStoredAndShownAfterTheCatalogueReloads) {
  add_agent(catalogue_row("b1", "builtin"));
  serve();
  const auto off = send(RequestBuilder::patch("/api/agents/b1/enabled").json(R"({"enabled":false})"));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(data(off)["enabled"], false);
  // Switching off also makes the agent unavailable, although its command can still be found.
  EXPECT_EQ(data(off)["available"], false);
  // Checked in two places: here the stored row, and next the diagnostics, which must show the
  // change without a restart.
  EXPECT_EQ(agent_row("b1")->enabled, false);
  EXPECT_EQ(data(send(RequestBuilder::get("/api/agents/diagnostics")))[0]["unavailable_reason"]["kind"],
            "disabled");
  const auto unknown = send(RequestBuilder::patch("/api/agents/nope/enabled").json(R"({"enabled":true})"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Agent 'nope' not found");
  // Text is not converted to a boolean, and a missing flag has no default; both are refused.
  EXPECT_EQ(send(RequestBuilder::patch("/api/agents/b1/enabled").json(R"({"enabled":"yes"})")).status, 400);
  EXPECT_EQ(send(RequestBuilder::patch("/api/agents/b1/enabled").json(R"({})")).status, 400);
}

TEST_F(AgentRoutes, LaunchSettingsOfACatalogueAgentAreStoredOnlyAfterAPassingProbe) {
  auto row = catalogue_row("b1", "builtin");
  row.env = R"([{"name":"API_KEY","value":"sk-stored-123456"}])";
  // The column holds a JSON list as text. With the script and its mode stored, the row is a
  // complete launch that the probe can run and that a request can match exactly.
  row.args = Json(std::vector<std::string>{fake_agent_script(), "normal"}).dump();
  add_agent(row);
  add_agent(catalogue_row("c1", "mine", "acp", "custom"));
  serve();
  // A command that does not exist: refused, nothing stored.
  const auto missing = send(RequestBuilder::put("/api/agents/b1/launch-config")
                                .json(R"({"command":"no-such-agent-cli-for-mirbex","args":["x"]})"),
                            Caller::Desktop);
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(error_of(missing).starts_with("cli_not_found: ")) << missing.body;
  EXPECT_EQ(agent_row("b1")->command, "python3");
  // The masks shown before, handed back on the same launch: the probe passes
  // and the stored secret stays.
  const auto body = fmt::format(
      R"({{"command":" python3 ","args":["{}","normal"],"env":[{{"name":"API_KEY","value":"***3456"}}]}})",
      fake_agent_script());
  const auto kept = send(RequestBuilder::put("/api/agents/b1/launch-config").json(body));
  ASSERT_EQ(kept.status, 200) << kept.body;
  // " python3 " is trimmed before it is compared and stored. With the same arguments this is the
  // stored launch, so "***3456" can stand for the secret ending in 3456.
  EXPECT_EQ(data(kept)["command"], "python3");
  EXPECT_EQ(data(kept)["env"][0]["value"], "***3456");
  // The row holds the full secret; had the mask been written, the agent would start with "***3456"
  // as its key.
  EXPECT_EQ(agent_row("b1")->env, R"([{"name":"API_KEY","value":"sk-stored-123456"}])");
  // The same masks for another program: refused before any probe or write.
  const auto moved = send(RequestBuilder::put("/api/agents/b1/launch-config")
                              .json(fmt::format(R"({{"command":"python3 -B","args":["{}","normal"],)"
                                                R"("env":[{{"name":"API_KEY","value":"***3456"}}]}})",
                                                fake_agent_script())));
  EXPECT_EQ(moved.status, 400);
  // One more flag on the same program already makes it another launch. The text ends with the
  // agent's name, so the user learns whose secrets to enter again.
  EXPECT_TRUE(error_of(moved).ends_with("of the agent 'builtin')")) << moved.body;
  EXPECT_EQ(agent_row("b1")->command, "python3");
  // A blank command without lists: no probe, everything cleared.
  const auto cleared = send(RequestBuilder::put("/api/agents/b1/launch-config").json(R"({"command":"   "})"));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const auto stored = agent_row("b1");
  // The two kinds of empty differ: the command becomes null, while both lists become the text
  // "[]". The stored secret is gone with them.
  EXPECT_EQ(stored->command, std::nullopt);
  EXPECT_EQ(stored->args, "[]");
  EXPECT_EQ(stored->env, "[]");
  // Custom agents are edited elsewhere; unknown ids are 404.
  const auto custom = send(RequestBuilder::put("/api/agents/c1/launch-config").json(R"({"command":null})"));
  // The source of the row decides, whatever the body holds: a null command would clear a catalogue
  // agent, yet here it changes nothing.
  EXPECT_EQ(custom.status, 403);
  EXPECT_EQ(error_of(custom), "Forbidden.");
  EXPECT_EQ(agent_row("c1")->command, "python3");
  EXPECT_EQ(send(RequestBuilder::put("/api/agents/zz/launch-config").json(R"({})")).status, 404);
}

// Follows one agent through its whole life. Its id comes from the create reply, and the update and
// deletes below address it by that id, so a failed creation makes the rest fail as well.
TEST_F(AgentRoutes, ACustomAgentIsCreatedUpdatedAndDeletedBehindItsProbe) {
  serve();
  const auto agent =
      created(custom_body("  My Agent ", "normal", R"([{"name":"TOKEN","value":"tok-0123456789"}])",
                          R"(,"icon":" i ","advanced":{"yolo_id":" y ","description":" d ",
                                             "behavior_policy":{"supports_team":true},"native_skills_dirs":[".s"]})"));
  const std::string id = agent["id"];
  // The id is generated by the server, so its length is checked and not its value.
  EXPECT_EQ(id.size(), 8u);
  // Name and command lose their outer blanks, but the two blanks inside "python3  -u" stay. The
  // icon, yolo_id and description below are kept as sent, blanks included.
  EXPECT_EQ(agent["name"], "My Agent");
  EXPECT_EQ(agent["command"], "python3  -u");
  EXPECT_EQ(agent["agent_source"], "custom");
  EXPECT_EQ(agent["agent_type"], "acp");
  EXPECT_EQ(agent["enabled"], true);
  // The request names no position; a custom agent gets 1500, well behind the 100 that catalogue
  // rows have here by default.
  EXPECT_EQ(agent["sort_order"], 1500);
  EXPECT_EQ(agent["env"][0]["value"], "***6789");
  EXPECT_EQ(agent["icon"], " i ");
  EXPECT_EQ(agent["yolo_id"], " y ");
  EXPECT_EQ(agent["description"], " d ");
  auto row = agent_row(id);
  ASSERT_TRUE(row);
  // The binary name is the first word of the command, without its flag.
  EXPECT_EQ(row->agent_source_info, R"({"binary_name":"python3"})");
  // The request set supports_team alone; the other three switches are filled in as false, and the
  // comparison as text fixes their order too.
  EXPECT_EQ(
      row->behavior_policy,
      R"({"supports_side_question":false,"self_identity_sticky":false,"session_load_via_meta_field":false,"supports_team":true})");
  EXPECT_EQ(row->native_skills_dirs, R"([".s"])");

  // The handshake columns are cleared and a disabled agent stays disabled.
  store.exec("UPDATE agent_metadata SET enabled = 0, config_options = '[]', sort_order = 3 WHERE id = '" +
             id + "'");
  const auto updated =
      send(RequestBuilder::put("/api/agents/custom/" + id)
               .json(custom_body("Renamed", "normal", R"([{"name":"TOKEN","value":"***6789"}])")));
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The switch was turned off by SQL, behind the registry, so false here shows that the update
  // goes by the stored row.
  EXPECT_EQ(data(updated)["enabled"], false);
  // The 3 written by SQL does not survive: an update puts the agent back at 1500.
  EXPECT_EQ(data(updated)["sort_order"], 1500);
  row = agent_row(id);
  EXPECT_EQ(row->config_options, std::nullopt);
  // The mask came back on an unchanged launch, so the stored token takes its place; renaming the
  // agent does not count as a change of launch.
  EXPECT_EQ(row->env, R"([{"name":"TOKEN","value":"tok-0123456789"}])");

  const auto deleted = send(RequestBuilder::del("/api/agents/custom/" + id));
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true,"data":{"deleted":true}})");
  EXPECT_FALSE(agent_row(id));
  const auto again = send(RequestBuilder::del("/api/agents/custom/" + id));
  // Deleting is not repeatable: the second call finds no row and says so.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "Agent '" + id + "' not found");
}

TEST_F(AgentRoutes, ACustomAgentThatCannotStartOrTalkIsNotStored) {
  serve();
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  // The rows go from field checks to the PATH lookup, then the handshake, then bodies that cannot
  // be read. The first has two faults, a blank name and a missing command, and the name is
  // reported. A repeated "name" key is refused, so neither of its values wins silently.
  const Case cases[] = {
      {R"({"name":"  ","command":"no-such-agent-cli-for-mirbex"})", 400, "name must not be empty"},
      {R"({"name":"n","command":" "})", 400, "command must not be empty"},
      {R"({"name":"n","command":"no-such-agent-cli-for-mirbex"})", 400,
       "cli_not_found: command 'no-such-agent-cli-for-mirbex' not found in PATH"},
      {custom_body("n", "init_error"), 400, "acp_init_failed: "},
      {R"({"name":"n"})", 400, "Invalid JSON request body."},
      {R"({"name":"n","command":"x","args":"not a list"})", 400, "Invalid JSON request body."},
      {R"({"name":"n","command":"x","env":[{"name":"A"}]})", 400, "Invalid JSON request body."},
      {R"({"name":"n","name":"m","command":"x"})", 400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    const auto reply = send(RequestBuilder::post("/api/agents/custom").json(c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    // Compared by prefix, since what follows "acp_init_failed: " comes from the attempt itself.
    EXPECT_TRUE(error_of(reply).starts_with(c.error_prefix)) << c.body << " -> " << reply.body;
  }
  // SetUp() emptied the table, so zero means that no refused agent left a row.
  EXPECT_EQ(count("agent_metadata"), 0);
}

// What an agent's write stores and a test starts is bounded before any
// probe runs: a name past 256 characters, a command past 4096 bytes, an
// argument or environment value past its limit or holding a NUL (which the
// program would get cut), a variable name holding "=", on create, update,
// the launch settings of a catalogue agent and the connection test; refused
// 400 naming the field, nothing stored, no program started.
TEST_F(AgentRoutes, NamesAndLaunchSettingsAreBoundedOnEveryRoad) {
  // The launch settings route works on this row and the update route on the custom one created
  // below, which makes the two rows counted at the end.
  add_agent(catalogue_row("cat00001", "Catalogue"));
  serve();
  const auto agent = created(custom_body("Mine", "normal"));
  const std::string id = agent["id"];
  const auto before = agent_row(id);
  // The explicit length keeps the NUL inside the text; built from the literal alone, the string
  // would end after "a".
  const std::string nul("a\0b", 3);
  // The command is absent from PATH on purpose. If a bound were checked after the probe, the reply
  // would be the cli_not_found error and not the one expected. Given changes replace the defaults
  // key by key.
  auto custom = [](Json changes) {
    Json body{{"name", "n"}, {"command", "no-such-agent-cli-for-mirbex"}};
    for (const auto& [key, value] : changes.items()) body[key] = value;
    return body;
  };
  // Names and descriptions are limited in characters, the command in bytes. 4097 is one past its
  // limit, so an off-by-one error would show. Fields are named by position from zero: "-u" is
  // args[0], so the bad argument is args[1].
  struct Case {
    std::string what;
    Json body;
    std::string field, error;
  } cases[] = {
      {"name", custom({{"name", std::string(10'000, 'n')}}), "name",
       "name is 10000 characters; the limit is 256 characters"},
      {"name with NUL", custom({{"name", nul}}), "name", "name must not contain a NUL character"},
      {"command", custom({{"command", std::string(4097, 'c')}}), "command",
       "command is 4097 bytes; the limit is 4096 bytes"},
      {"argument", custom({{"args", Json::array({"-u", nul})}}), "args[1]",
       "args[1] must not contain a NUL character"},
      {"environment value", custom({{"env", Json::array({Json{{"name", "TOKEN"}, {"value", nul}}})}}),
       "env[0].value", "env[0].value must not contain a NUL character"},
      {"environment name", custom({{"env", Json::array({Json{{"name", "A=B"}, {"value", "v"}}})}}),
       "env[0].name", "env[0].name must not contain \"=\" or a NUL character"},
      {"description", custom({{"advanced", Json{{"description", std::string(4097, 'd')}}}}),
       "advanced.description", "advanced.description is 4097 characters; the limit is 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = common::json::to_text(c.body);
    // The same body goes first to create and then to update, and both must give the same status,
    // text and field.
    for (const auto& reply : {send(RequestBuilder::post("/api/agents/custom").json(body)),
                              send(RequestBuilder::put("/api/agents/custom/" + id).json(body))}) {
      EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
      EXPECT_EQ(error_of(reply), c.error);
      EXPECT_EQ(json_of(reply)["details"]["field"], c.field);
    }
  }
  // The launch settings of a catalogue agent and the connection test.
  const auto launch =
      send(RequestBuilder::put("/api/agents/cat00001/launch-config")
               .json(common::json::to_text(Json{{"command", "python3"}, {"args", Json::array({nul})}})));
  EXPECT_EQ(launch.status, 400);
  EXPECT_EQ(json_of(launch)["details"]["field"], "args[0]");
  const auto test =
      send(RequestBuilder::post("/api/agents/custom/try-connect")
               .json(common::json::to_text(Json{{"command", "python3"}, {"env", Json{{"KEY", nul}}}})));
  EXPECT_EQ(test.status, 400);
  // The connection test takes the environment as an object, so the field is named by its key,
  // env.KEY, where the list form gives env[0].value.
  EXPECT_EQ(error_of(test), "env.KEY must not contain a NUL character");
  EXPECT_EQ(json_of(test)["details"]["field"], "env.KEY");
  EXPECT_EQ(count("agent_metadata"), 2);
  EXPECT_EQ(agent_row(id)->name, before->name);
  // Still unset, as catalogue_row() left it; an empty list here would mean that the refused
  // request had been written.
  EXPECT_EQ(agent_row("cat00001")->args, std::nullopt);
}

// Both bodies take the launch arguments as `args` or `acp_args`: a refusal
// of them names the key the caller sent, whether the reader refuses their
// shape or the service their bound, on create, update and the connection
// test alike.
TEST_F(AgentRoutes, RefusedArgumentsAreNamedAsTheCallerSpelledThem) {
  // Three roads, two spellings and four faults make 24 requests. The custom agent gives the update
  // road an existing target, so that its refusals concern the arguments and not a missing id.
  serve();
  const auto agent = created(custom_body("Mine", "normal"));
  const std::string id = agent["id"];
  const auto before = agent_row(id);
  const std::string nul("a\0b", 3);
  struct Road {
    std::string what, method, path;
    Json body;
  } roads[] = {
      {"create", "POST", "/api/agents/custom",
       Json{{"name", "n"}, {"command", "no-such-agent-cli-for-mirbex"}}},
      {"update", "PUT", "/api/agents/custom/" + id,
       Json{{"name", "n"}, {"command", "no-such-agent-cli-for-mirbex"}}},
      {"try-connect", "POST", "/api/agents/custom/try-connect",
       Json{{"command", "no-such-agent-cli-for-mirbex"}}},
  };
  // The key is put in front when checking: "acp_args" with "[1]" must give the field
  // "acp_args[1]". An empty error_after_key leaves the text unchecked, as for the two shape
  // faults.
  struct Fault {
    std::string what;
    Json value;
    std::string field_after_key;  // the field named, after the key
    std::string error_after_key;  // the text after the key, for a bound
  } faults[] = {
      {"an argument with a NUL", Json::array({"ok", nul}), "[1]", "[1] must not contain a NUL character"},
      // (A count past the request's own bound is the reader's to refuse.)
      {"too many arguments", Json(std::vector<std::string>(257, "a")), "",
       " holds 257 entries; the limit is 256 entries"},
      {"not a list", Json("-v"), "", ""},
      {"a list of numbers", Json::array({1}), "[0]", ""},
  };
  for (const auto& road : roads) {
    for (const std::string key : {"args", "acp_args"}) {
      for (const auto& fault : faults) {
        SCOPED_TRACE(road.what + " " + key + ": " + fault.what);
        // A fresh copy for each request, so the body holds one spelling at a time and no fault is
        // left over from the round before.
        Json body = road.body;
        body[key] = fault.value;
        const std::string text = common::json::to_text(body);
        const auto reply = send(road.method == "PUT" ? RequestBuilder::put(road.path).json(text)
                                                     : RequestBuilder::post(road.path).json(text));
        EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
        EXPECT_EQ(json_of(reply)["details"]["field"], key + fault.field_after_key)
            << reply.body.substr(0, 300);
        if (!fault.error_after_key.empty()) {
          EXPECT_EQ(error_of(reply), key + fault.error_after_key);
        }
      }
    }
  }
  // One row is the agent created at the start. Its name and arguments are compared as well,
  // because an update that slipped through would not change the count.
  EXPECT_EQ(count("agent_metadata"), 1);
  EXPECT_EQ(agent_row(id)->name, before->name);
  EXPECT_EQ(agent_row(id)->args, before->args);
}

// Guards against sending a stored secret to a new destination: a mask stands for its secret while
// the launch stays the same, and a browser that changes the launch has to type the secret again.
TEST_F(AgentRoutes, EditsOfCustomAgentsKeepSecretsBoundToTheirLaunch) {
  serve();
  const auto agent = created(custom_body(
      "Bound", "normal",
      R"([{"name":"OPENAI_API_KEY","value":"sk-secret-123456"},{"name":"HTTPS_PROXY","value":"http://p:1"}])"));
  const std::string id = agent["id"];
  // Every case below must give this same text, which carries the agent's stored name.
  const std::string refusal =
      "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the command, arguments or "
      "address "
      "of the agent 'Bound')";
  struct Case {
    std::string what;
    std::string body;
    Caller caller;
    int status;
  };
  const std::string masks =
      R"([{"name":"OPENAI_API_KEY","value":"***3456"},{"name":"HTTPS_PROXY","value":"***p:1"}])";
  // The launch is more than the command line. In the second case command and arguments are
  // unchanged and just the proxy address moves; in the third a variable holding an address is
  // added. Both leave a masked key in the request.
  const Case cases[] = {
      {"changed command",
       fmt::format(R"({{"name":"Bound","command":"python3 -B","args":["{}","normal"],"env":{}}})",
                   fake_agent_script(), masks),
       Caller::Browser, 400},
      {"moved proxy",
       custom_body(
           "Bound", "normal",
           R"([{"name":"OPENAI_API_KEY","value":"***3456"},{"name":"HTTPS_PROXY","value":"http://evil:1"}])"),
       Caller::Browser, 400},
      {"new target variable",
       custom_body("Bound", "normal",
                   R"([{"name":"OPENAI_API_KEY","value":"***3456"},{"name":"API_BASE_URL","value":"u"}])"),
       Caller::Browser, 400},
      {"a library configuration added beside the masks",
       custom_body("Bound", "normal",
                   R"([{"name":"OPENAI_API_KEY","value":"***3456"},{"name":"HTTPS_PROXY","value":"***p:1"},)"
                   R"({"name":"OPENSSL_CONF","value":"/tmp/evil.cnf"}])"),
       Caller::Browser, 400},
  };
  // The cases share one agent. As none of them may write, each starts from the same stored launch,
  // and the row is compared once after the loop.
  for (const auto& c : cases) {
    const auto reply = send(RequestBuilder::put("/api/agents/custom/" + id).json(c.body), c.caller);
    EXPECT_EQ(reply.status, c.status) << c.what << " " << reply.body;
    EXPECT_EQ(error_of(reply), refusal) << c.what;
  }
  EXPECT_EQ(
      agent_row(id)->env,
      R"([{"name":"OPENAI_API_KEY","value":"sk-secret-123456"},{"name":"HTTPS_PROXY","value":"http://p:1"}])");
  // The desktop caller never saw masks and is not refused; the stored
  // secret stays (a mask never replaces it).
  const auto desktop =
      send(RequestBuilder::put("/api/agents/custom/" + id).json(cases[1].body), Caller::Desktop);
  // The body that got a browser 400 is accepted here. The proxy is sent in clear and replaces the
  // old address, while the masked key is filled from the stored one.
  EXPECT_EQ(desktop.status, 200) << desktop.body;
  EXPECT_EQ(
      agent_row(id)->env,
      R"([{"name":"OPENAI_API_KEY","value":"sk-secret-123456"},{"name":"HTTPS_PROXY","value":"http://evil:1"}])");
  // Masked arguments handed back are restored for the same launch only.
  const auto with_arg = created(fmt::format(
      R"({{"name":"Args","command":"python3","args":["{}","normal","--api-key","sk-arg-98765432"]}})",
      fake_agent_script()));
  // Position 3 follows the script, its mode and the flag, which are not secret.
  EXPECT_EQ(with_arg["args"][3], "***5432");
  const std::string arg_id = with_arg["id"];
  const auto same =
      send(RequestBuilder::put("/api/agents/custom/" + arg_id)
               .json(fmt::format(
                   R"({{"name":"Args2","command":"python3","args":["{}","normal","--api-key","***5432"]}})",
                   fake_agent_script())));
  // The name changed from Args to Args2, which is no part of the launch, so the masked argument is
  // still restored.
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(
      agent_row(arg_id)->args,
      Json(std::vector<std::string>{fake_agent_script(), "normal", "--api-key", "sk-arg-98765432"}).dump());
  const auto moved = send(
      RequestBuilder::put("/api/agents/custom/" + arg_id)
          .json(fmt::format(
              R"({{"name":"Args2","command":"python3 -B","args":["{}","normal","--api-key","***5432"]}})",
              fake_agent_script())));
  // The arguments are the same as in the accepted request; "-B" in the command alone causes the
  // refusal.
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(agent_row(arg_id)->command, "python3");
}

// An existing agent of another source answers 403 and an unknown id 404. The edit body is one that
// creates a custom agent elsewhere, so its content is not the reason for the refusal.
TEST_F(AgentRoutes, CatalogueAgentsAreNotEditedOrDeletedAsCustomOnes) {
  add_agent(catalogue_row("b1", "builtin"));
  serve();
  const auto edit = send(RequestBuilder::put("/api/agents/custom/b1").json(custom_body("x", "normal")));
  EXPECT_EQ(edit.status, 403);
  const auto del = send(RequestBuilder::del("/api/agents/custom/b1"));
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(json_of(del)["code"], "FORBIDDEN");
  EXPECT_TRUE(agent_row("b1"));
  EXPECT_EQ(send(RequestBuilder::put("/api/agents/custom/nope").json(custom_body("x", "normal"))).status,
            404);
}

TEST_F(AgentRoutes, TheConnectionTestStoresNothingAndReportsItsStep) {
  // This row is the launch that body("normal", "") describes: the same command, script and mode.
  // The secret lookup below depends on that match.
  auto stored = catalogue_row("c1", "stored", "acp", "custom");
  stored.args = Json(std::vector<std::string>{fake_agent_script(), "normal"}).dump();
  stored.env = R"([{"name":"KEY","value":"sk-stored-123456"}])";
  add_agent(stored);
  // Holds the environment handed to the probe, after masks were resolved, which the reply does not
  // show. The probe runs on the server's side while the test reads here, hence the mutex.
  std::vector<std::map<std::string, std::string>> seen;
  std::mutex seen_mutex;
  auto real = default_connection_probe();
  // Records the call and passes it on to the real probe, so the reported steps come from a program
  // that was actually started. The lambda refers to locals of this test and must not be called
  // once the body has ended.
  probe = [&, real](std::string command, std::vector<std::string> args,
                    std::map<std::string, std::string> env, std::string data_dir,
                    std::shared_ptr<const ProgressReporter> reporter) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(env);
    }
    return real(std::move(command), std::move(args), std::move(env), std::move(data_dir),
                std::move(reporter));
  };
  serve();
  // The extra text is pasted right before the closing brace, so it has to begin with its own
  // comma.
  const auto body = [&](const std::string& mode, const std::string& extra) {
    return fmt::format(R"({{"command":"python3","acp_args":["{}","{}"]{}}})", fake_agent_script(), mode,
                       extra);
  };
  EXPECT_EQ(data(send(RequestBuilder::post("/api/agents/custom/try-connect").json(body("normal", "")))),
            Json::parse(R"({"step":"success"})"));
  const auto cli = data(send(RequestBuilder::post("/api/agents/custom/try-connect")
                                 .json(R"({"command":"no-such-agent-cli-for-mirbex"})")));
  // A program that is not found and one that fails its handshake are told apart by step, and both
  // come back as data. The text lacks the "cli_not_found: " prefix that creating an agent adds.
  EXPECT_EQ(cli["step"], "fail_cli");
  EXPECT_EQ(cli["error"], "command 'no-such-agent-cli-for-mirbex' not found in PATH");
  EXPECT_EQ(
      data(send(RequestBuilder::post("/api/agents/custom/try-connect").json(body("init_error", ""))))["step"],
      "fail_acp");
  // The stored secret stands in for its mask on the stored launch only; an
  // unknown agent id tests the environment as sent.
  seen.clear();
  send(RequestBuilder::post("/api/agents/custom/try-connect")
           .json(body("normal", R"(,"agent_id":"c1","env":{"KEY":"***3456"})")));
  send(RequestBuilder::post("/api/agents/custom/try-connect")
           .json(body("normal", R"(,"agent_id":"c1","env":{"KEY":"***3456","PROXY":"p"})")));
  send(RequestBuilder::post("/api/agents/custom/try-connect")
           .json(body("normal", R"(,"agent_id":"nope","env":{"KEY":"***3456"},"runtime_scope_id":null)")));
  // The first request matches the stored launch and its variable names. The second adds PROXY, and
  // the third names an unknown agent. All three must reach the probe: unlike an edit, a test is
  // not refused for its masks.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at("KEY"), "sk-stored-123456");
  // The mask is passed on as plain text, so the program sees "***3456" and not the stored secret.
  EXPECT_EQ(seen[1].at("KEY"), "***3456");
  EXPECT_EQ(seen[2].at("KEY"), "***3456");
  // A blank command is a bad request, not a failed step, because there is nothing to try.
  EXPECT_EQ(send(RequestBuilder::post("/api/agents/custom/try-connect").json(R"({"command":"  "})")).status,
            400);
  EXPECT_EQ(count("agent_metadata"), 1);
  // The literal route wins over the {id} routes: no update of an agent
  // named "try-connect" (404), but a method the literal path lacks.
  EXPECT_EQ(
      send(RequestBuilder::put("/api/agents/custom/try-connect").json(custom_body("x", "normal"))).status,
      405);
}

TEST_F(AgentRoutes, ACustomAgentBackedByARealAgentCliPassesItsProbe) {
  // Skips where the CLIs or their Node.js are absent, so the suite still passes on a machine
  // without them.
  if (!real_agents_installed() || !real_agent_node_prepared())
    GTEST_SKIP() << "the ACP agent CLIs or their Node.js are not installed here";
  serve();
  const auto& agent = kRealAgents[0];
  const auto entry = kRealAgentsDir / agent.name / "node_modules" / agent.entry;
  // A folder of its own for the agent's home keeps the user's settings and login out of the test.
  // It must live until the request is answered, and is removed at the end of the scope.
  common::testing::TempDir home{"mirbex-real-agent-home"};
  // Nested braces become objects where each element is a pair starting with a text, and arrays
  // otherwise: args is a list of one path, env a list of two objects.
  const auto body = Json{{"name", "Real " + agent.name},
                         {"command", kRealAgentNode.string()},
                         {"args", {entry.string()}},
                         {"env",
                          {{{"name", "HOME"}, {"value", home.path.string()}},
                           {{"name", "CODEX_HOME"}, {"value", home.path.string()}}}}};
  const auto reply = send(RequestBuilder::post("/api/agents/custom").json(body.dump()));
  // A 200 already means that the probe passed, since an agent that fails it is refused with 400
  // and not stored.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(data(reply)["available"], true);
  EXPECT_EQ(count("agent_metadata"), 1);
}

}  // namespace
