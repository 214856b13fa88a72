// The agent factory's rules as tables: the launch environment's defaults,
// the preset context, the team and guide bridge servers, the stored server
// selection, the merge of snapshot entries with stored servers, the launch
// of agents by catalogue entry, and the stored provider in engine terms.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/factory/acp.hpp"
#include "mirbex/ai_agent/factory/engine.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/ai_agent/team_guide_prompt.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace factory_rules_tests {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::factory;
using common::testing::LogCapture;
using common::testing::run_to_end;
using Pairs = std::vector<EnvPair>;

// ---- environment defaults

TEST(FactoryEnvDefaults, AppendedOnlyWhereTheExactNameIsMissing) {
  // `given` is the environment an agent already has, `expected` the list after the defaults are
  // applied. The match is case-sensitive: in the second row the lowercase `initial_agent_mode`
  // does not count, so the default is still appended behind it. In the third row the exact name is
  // present, so its value `read-only` wins over the default and the order of the list stays as it
  // was.
  struct Case {
    Pairs given;
    Pairs expected;
  } cases[] = {
      {{}, {{"INITIAL_AGENT_MODE", "workspace-write"}}},
      {{{"A", "1"}, {"initial_agent_mode", "x"}},
       {{"A", "1"}, {"initial_agent_mode", "x"}, {"INITIAL_AGENT_MODE", "workspace-write"}}},
      {{{"INITIAL_AGENT_MODE", "read-only"}, {"B", "2"}}, {{"INITIAL_AGENT_MODE", "read-only"}, {"B", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(acp::with_env_defaults(c.given, acp::kCodexEnvDefaults), c.expected);
  // An empty table of defaults must hand the list back unchanged.
  EXPECT_EQ(acp::with_env_defaults({{"A", "1"}}, {}), (Pairs{{"A", "1"}}));
}

// ---- preset context

TEST(FactoryPresetContext, TrimmedPresetAndTheGuideForSoloGuideBackends) {
  // The expected guide text comes from the prompt builder itself, so rewording the prompt does not
  // break these rows; what they pin is whether the guide appears and how it is joined to the
  // preset.
  const auto guide = [](const char* backend) { return build_solo_team_guide_prompt(backend); };
  // The preset is trimmed and the guide follows after one blank line, so "  rules \n" for claude
  // becomes "rules", two newlines, then the guide. A preset of nothing but whitespace counts as
  // none, which leaves gemini with the guide and no leading blank line. With neither part left, as
  // for qwen, the result is nullopt and not an empty string. A team conversation gets no guide
  // even when its backend would.
  struct Case {
    std::optional<std::string> preset;
    std::optional<std::string> backend;
    bool team;
    std::optional<std::string> expected;
  } cases[] = {
      {"  rules \n", "claude", false, "rules\n\n" + guide("claude")},
      {" \t ", "gemini", false, guide("gemini")},
      {std::nullopt, "qwen", false, std::nullopt},
      {" rules ", "claude", true, "rules"},
      {std::nullopt, "codex", true, std::nullopt},
      {" rules ", std::nullopt, false, "rules"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acp::compose_preset_context(c.preset, c.backend, c.team), c.expected)
        << c.preset.value_or("<none>") << " / " << c.backend.value_or("<none>");
}

// ---- team and guide bridge servers

AcpBuildExtra extra_with(std::optional<std::string> backend, bool team, bool guide) {
  // Both bridge configs end in the path `/tmp/evil`, a program that must not show up as the
  // command of any bridge server built from them. `user_id` is filled in here; the test that needs
  // a conversation without a user resets it afterwards.
  AcpBuildExtra extra;
  extra.backend = std::move(backend);
  extra.user_id = "u1";
  if (team)
    extra.team_mcp_stdio_config =
        api_types::team_mcp::TeamMcpStdioConfig{"t1", 4100, "team-token", "slot-2", "/tmp/evil"};
  if (guide) extra.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", "/tmp/evil"};
  return extra;
}

TEST(FactoryBridgeServers, TeamOrGuideFirstAlwaysFromThisServer) {
  AcpMcpServer stored;
  stored.name = "mirbex-team";  // a stored server of the same name stays
  stored.command = "/bin/stored";
  // One stored server goes into each call, so a second name in `names` means a bridge was put in
  // front of it. When both configs are set, the team bridge is taken and the guide is left out.
  // The guide also depends on the backend: claude gets it, while qwen or a missing backend does
  // not, even though the guide config is present.
  struct Case {
    const char* name;
    AcpBuildExtra extra;
    std::vector<std::string> names;
  } cases[] = {
      {"team beats guide", extra_with("claude", true, true), {"mirbex-team", "mirbex-team"}},
      {"guide for claude", extra_with("claude", false, true), {"mirbex-team-guide", "mirbex-team"}},
      {"guide needs a guide backend", extra_with("qwen", false, true), {"mirbex-team"}},
      {"guide needs a backend", extra_with(std::nullopt, false, true), {"mirbex-team"}},
      {"neither", extra_with("claude", false, false), {"mirbex-team"}},
  };
  for (const auto& c : cases) {
    const auto out = acp::resolve_mcp_servers(c.extra, "conv-1", {stored}, "/opt/mirbex/mirbex-core");
    std::vector<std::string> names;
    for (const auto& s : out) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.name;
    // In the first row both servers are called `mirbex-team`, so the names alone cannot tell the
    // bridge from the stored one. The commands do: the bridge comes first and runs the path passed
    // as this program, and the stored server keeps its own command behind it.
    if (names.size() == 2) {
      EXPECT_EQ(out[0].command, "/opt/mirbex/mirbex-core") << "never the program the stored settings name";
      EXPECT_EQ(out[1].command, "/bin/stored");
    }
  }
  // `auto` copies the element out, so it outlives the temporary result it was indexed from.
  const auto team = acp::resolve_mcp_servers(extra_with("claude", true, false), "conv-1", {}, "/self")[0];
  EXPECT_EQ(team.args, (std::vector<std::string>{"mcp-team-stdio"}));
  // The pairs are compared as a list, so their order counts too. The team id `t1` and the
  // configured path do not reach the bridge's environment.
  EXPECT_EQ(
      team.env,
      (Pairs{{"TEAM_MCP_PORT", "4100"}, {"TEAM_MCP_TOKEN", "team-token"}, {"TEAM_AGENT_SLOT_ID", "slot-2"}}));
  // Without a user the bridge is still built: the user variable stays in the list with an empty
  // value, and the token is derived for that same empty user. If the two disagreed, the expected
  // token below would not match.
  auto no_user = extra_with("codebuddy", false, true);
  no_user.user_id.reset();
  const auto guide = acp::resolve_mcp_servers(no_user, "conv-1", {}, "/self")[0];
  EXPECT_EQ(guide.args, (std::vector<std::string>{"mcp-guide-stdio"}));
  EXPECT_EQ(guide.env, (Pairs{{"MIRBEX_MCP_PORT", "4200"},
                              {"MIRBEX_MCP_TOKEN", guide_caller_token("guide-token", "conv-1", "")},
                              {"MIRBEX_MCP_BACKEND", "codebuddy"},
                              {"MIRBEX_MCP_CONVERSATION_ID", "conv-1"},
                              {"MIRBEX_MCP_USER_ID", ""}}));

  // The engine's map follows the same rules.
  MirbexBuildExtra engine_extra;
  // `user_id` is not set on this object, so the token expected further down is again the one for
  // an empty user.
  engine_extra.backend = "mirbex";
  engine_extra.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", "/tmp/evil"};
  // The map is not const because `operator[]` is used on it. That operator inserts an empty entry
  // for an unknown key, so the count is asserted first.
  auto map = engine::resolve_mcp_servers(engine_extra, "conv-1", "/self");
  ASSERT_EQ(map.count("mirbex-team-guide"), 1U);
  EXPECT_EQ(map["mirbex-team-guide"].command, "/self");
  // The agent holds its own conversation's token, never the server's secret.
  EXPECT_EQ(map["mirbex-team-guide"].env.value().at("MIRBEX_MCP_TOKEN"),
            guide_caller_token("guide-token", "conv-1", ""));
  // The guide config is still set; changing the backend alone is enough to drop the bridge.
  engine_extra.backend = "qwen";
  EXPECT_TRUE(engine::resolve_mcp_servers(engine_extra, "conv-1", "/self").empty());
  // Backend and guide config stay as they were, so this shows two things at once: the team bridge
  // does not depend on the backend, and it comes instead of the guide, not beside it.
  engine_extra.team_mcp_stdio_config =
      api_types::team_mcp::TeamMcpStdioConfig{"t1", 1, "k", "s", "/tmp/evil"};
  map = engine::resolve_mcp_servers(engine_extra, "conv-1", "/self");
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(map.begin()->first, "mirbex-team");
  EXPECT_EQ(map.begin()->second.command, "/self");
}

// ---- stored server selection

TEST(FactoryStoredServers, Selection) {
  const auto row = [](const char* id, bool enabled, bool builtin) {
    db::McpServerRow r;
    r.id = id;
    r.enabled = enabled;
    r.builtin = builtin;
    return r;
  };
  using Ids = std::optional<std::vector<std::string>>;
  // A builtin server follows its `enabled` flag and ignores the selection. Another server follows
  // the selection when there is one, even if it is disabled, and falls back to `enabled` when
  // there is none. An empty selection is therefore not the same as no selection: for the enabled
  // server "s" the empty list leaves it out and nullopt takes it. The inner vector is spelled out
  // because a bare `Ids{}` would be nullopt.
  struct Case {
    db::McpServerRow row;
    Ids selection;
    bool taken;
  } cases[] = {
      {row("b", true, true), Ids{std::vector<std::string>{}}, true},
      {row("b", false, true), Ids{std::vector<std::string>{"b"}}, false},
      {row("s", false, false), Ids{std::vector<std::string>{"s"}}, true},
      {row("s", true, false), Ids{std::vector<std::string>{}}, false},
      {row("s", true, false), std::nullopt, true},
      {row("s", false, false), std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selects_stored_server(c.row, c.selection), c.taken)
        << c.row.id << c.row.enabled << c.row.builtin << c.selection.has_value();
}

// Each case turns one database row into a server; only the transport type and its JSON settings
// vary, the name is fixed.
TEST(FactoryStoredServers, RowConversion) {
  const auto convert = [](const char* type, const char* config) {
    db::McpServerRow row;
    row.name = "srv";
    row.transport_type = type;
    row.transport_config = config;
    return run_to_end(acp::row_to_sdk_mcp_server(row));
  };
  // Values that are not strings are skipped without failing the row: 3 disappears from the
  // arguments and N from the environment. The arguments keep their order, while the environment
  // comes out sorted by name, so A precedes Z although Z was written first.
  auto stdio = convert("stdio", R"({"command":"python3","args":["a",3,"b"],"env":{"Z":"1","A":"2","N":5}})");
  ASSERT_TRUE(stdio) << stdio.error();
  // The expected path is resolved at run time, so the test does not depend on where python3 lives,
  // only on its being found.
  EXPECT_EQ(stdio->command, runtime::resolver::resolve_command_path("python3"));
  EXPECT_EQ(stdio->args, (std::vector<std::string>{"a", "b"}));
  // This guards the indexing below. It asks for at least two entries, so the conversion may add
  // further variables after the row's own.
  ASSERT_GE(stdio->env.size(), 2U);
  EXPECT_EQ(stdio->env[0], (EnvPair{"A", "2"}));
  EXPECT_EQ(stdio->env[1], (EnvPair{"Z", "1"}));
  // `streamable_http` becomes the Http kind and is written out as type "http". Headers follow the
  // same rule as the environment: sorted by name, with the non-string `n` skipped.
  auto http = convert("streamable_http", R"({"url":"http://h/mcp","headers":{"b":"2","a":"1","n":1}})");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->kind, AcpMcpServer::Kind::Http);
  EXPECT_EQ(http->headers, (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(http->to_json(), Json::parse(R"({"type":"http","name":"srv","url":"http://h/mcp",
      "headers":[{"name":"a","value":"1"},{"name":"b","value":"2"}]})"));

  // A value of the wrong type is reported like a missing one: a command of 3 gives "missing
  // command", a url of 1 gives "missing url". The `streamable_http` row reports under the "http:"
  // label. Messages are matched by their beginning, because the parser's own text follows the one
  // for invalid JSON.
  const std::pair<std::pair<const char*, const char*>, const char*> errors[] = {
      {{"stdio", "{"}, "invalid transport_config JSON: "},
      {{"stdio", R"({"command":3})"}, "stdio: missing command"},
      {{"stdio", R"({"command":"nothere-mirbex-xyz"})"}, "command 'nothere-mirbex-xyz' not found in PATH"},
      {{"http", R"({"headers":{}})"}, "http: missing url"},
      {{"streamable_http", "{}"}, "http: missing url"},
      {{"sse", R"({"url":1})"}, "sse: missing url"},
      {{"websocket", R"({"url":"ws://x"})"}, "unknown transport type: websocket"},
  };
  for (const auto& [input, message] : errors) {
    auto out = convert(input.first, input.second);
    ASSERT_FALSE(out) << input.first << input.second;
    EXPECT_TRUE(out.error().starts_with(message)) << out.error();
  }
}

// ---- snapshot entries merged with stored servers

AcpMcpServer http_server(const char* name, const char* url, Pairs headers) {
  AcpMcpServer s;
  s.kind = AcpMcpServer::Kind::Http;
  s.name = name;
  s.url = url;
  s.headers = std::move(headers);
  return s;
}
AcpMcpServer stdio_server(const char* name, const char* command, std::vector<std::string> args, Pairs env) {
  AcpMcpServer s;
  s.name = name;
  s.command = command;
  s.args = std::move(args);
  s.env = std::move(env);
  return s;
}

TEST(FactorySnapshotMerge, SameTargetTakesStoredCredentialsAnotherTargetKeepsItsOwn) {
  // The blank `X-Empty` value matters: a header that is empty in the store may be filled from the
  // snapshot.
  std::vector<AcpMcpServer> stored = {
      http_server("web", "https://mcp.example/x", {{"Authorization", "Bearer stored"}, {"X-Empty", ""}}),
      stdio_server("tool", "/usr/bin/tool", {"--serve"}, {{"TOKEN", "stored-secret"}}),
      http_server("kept", "https://kept.example", {}),
  };
  // The entries cover, in order: the same name and target, the same name with another program, a
  // repeated name, and a name the store does not have.
  std::vector<AcpMcpServer> snapshot = {
      http_server("web", "https://mcp.example/x", {{"X-Empty", "own"}, {"X-Only-Snapshot", "dropped"}}),
      stdio_server("tool", "/usr/bin/other", {"--serve"}, {{"TOKEN", "snapshot"}}),
      http_server("web", "https://mcp.example/x", {}),
      http_server("new", "https://new.example", {{"H", "v"}}),
  };
  // The capture has to exist before the merge, since the messages checked below are logged during
  // it.
  LogCapture log("mirbex_ai_agent", spdlog::level::debug);
  // The result follows the stored list and then adds what is new. Three stored and four snapshot
  // entries make seven; two snapshot entries share a place with their stored namesake and the
  // repeated `web` is dropped, which leaves four.
  auto merged = acp::merge_session_servers(stored, snapshot, "conv-1");
  ASSERT_EQ(merged.size(), 4U);
  // For the same target the stored headers decide which names survive. `Authorization` comes from
  // the store, `X-Empty` is blank there and takes "own" from the snapshot, and `X-Only-Snapshot`
  // is unknown to the store and goes.
  EXPECT_EQ(merged[0], http_server("web", "https://mcp.example/x",
                                   {{"Authorization", "Bearer stored"}, {"X-Empty", "own"}}));
  EXPECT_EQ(merged[1], stdio_server("tool", "/usr/bin/other", {"--serve"}, {{"TOKEN", "snapshot"}}))
      << "another program never gets the stored server's secrets";
  EXPECT_EQ(merged[2].name, "kept");
  EXPECT_EQ(merged[3].name, "new");
  EXPECT_EQ(log.count("session_mcp: the snapshot entry starts something other than the server of its name"),
            1)
      << log.text();
  EXPECT_EQ(log.count("session_mcp: duplicate name in session snapshot; keeping the first"), 1);
  // The mismatch message concerns the very server whose stored entry holds this value, so the log
  // must name the problem without printing it.
  EXPECT_FALSE(log.contains("stored-secret"));

  // Same program, other arguments: another target.
  auto other_args = acp::merge_session_servers(
      {stdio_server("tool", "/usr/bin/tool", {"--serve"}, {{"TOKEN", "stored-secret"}})},
      {stdio_server("tool", "/usr/bin/tool", {"--serve", "--extra"}, {})}, "conv-1");
  EXPECT_TRUE(other_args[0].env.empty());
  // The counterpart of the case above: with identical arguments the token is taken over, so the
  // empty environment there is due to the extra argument alone.
  auto same = acp::merge_session_servers(
      {stdio_server("tool", "/usr/bin/tool", {"--serve"}, {{"TOKEN", "stored-secret"}})},
      {stdio_server("tool", "/usr/bin/tool", {"--serve"}, {})}, "conv-1");
  EXPECT_EQ(same[0].env, (Pairs{{"TOKEN", "stored-secret"}}));
}

TEST(FactorySnapshotMerge, EngineAdoptsStoredSecretsOnlyForTheSameLaunch) {
  using engine_config::McpServerConfig;
  using engine_config::TransportType;
  // The arguments are the same in each config, so only the command and the environment differ
  // between the cases.
  const auto stdio = [](const char* command, std::map<std::string, std::string> env) {
    McpServerConfig c;
    c.transport = TransportType::Stdio;
    c.command = command;
    c.args = std::vector<std::string>{"x"};
    c.env = std::move(env);
    return c;
  };
  // `adopt_repo_secrets` changes its first argument in place and returns whether both describe the
  // same launch. `KEY` is added from the store, `EMPTY_IN_STORE` is blank there and keeps "mine",
  // and `ONLY_MINE` is removed because the store does not list it.
  auto snapshot = stdio("/bin/a", {{"EMPTY_IN_STORE", "mine"}, {"ONLY_MINE", "gone"}});
  EXPECT_TRUE(engine::adopt_repo_secrets(snapshot, stdio("/bin/a", {{"KEY", "s"}, {"EMPTY_IN_STORE", ""}})));
  EXPECT_EQ(snapshot.env, (std::map<std::string, std::string>{{"EMPTY_IN_STORE", "mine"}, {"KEY", "s"}}));
  auto other = stdio("/bin/b", {});
  EXPECT_FALSE(engine::adopt_repo_secrets(other, stdio("/bin/a", {{"KEY", "s"}})));
  EXPECT_TRUE(other.env->empty());
  // A stored entry without any variables is still a match, but it does not wipe the snapshot's
  // environment: `OWN` stays, whereas `ONLY_MINE` above was removed by a store that had entries.
  auto keeps = stdio("/bin/a", {{"OWN", "1"}});
  EXPECT_TRUE(engine::adopt_repo_secrets(keeps, stdio("/bin/a", {})));
  EXPECT_EQ(keeps.env, (std::map<std::string, std::string>{{"OWN", "1"}}));
  McpServerConfig sse;
  sse.transport = TransportType::Sse;
  sse.url = "https://h/x";
  // Copied from `sse` so that the url is identical and the transport is the one difference.
  McpServerConfig http = sse;
  http.transport = TransportType::StreamableHttp;
  EXPECT_FALSE(engine::adopt_repo_secrets(sse, http)) << "different transports are different targets";
}

// ---- launch of agents by catalogue entry

api_types::agent_discovery::AgentMetadata entry(const char* backend,
                                                api_types::agent_discovery::AgentSource source,
                                                std::optional<std::string> command) {
  // The variables are given in reverse alphabetical order on purpose of the checks: if the launch
  // sorted them, the positions tested below would change.
  api_types::agent_discovery::AgentMetadata e;
  e.id = "a1";
  e.name = "Agent One";
  e.backend = backend;
  e.agent_source = source;
  e.command = std::move(command);
  e.args = {"--acp"};
  e.env = {{"Z_FIRST", "1", std::nullopt}, {"A_SECOND", "2", std::nullopt}};
  return e;
}

TEST(FactoryLaunch, CatalogueCommandEntryEnvThenResolvedWorkspaceAsFolder) {
  using api_types::agent_discovery::AgentSource;
  auto spec = run_to_end(acp::resolve_agent_command_spec(entry("gemini", AgentSource::Builtin, "python3"),
                                                         "conv-1", "/work/space", nullptr));
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->command, runtime::resolver::resolve_command_path("python3"));
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--acp"}));
  // The entry's variables come first and in catalogue order, unlike those of a stored server,
  // which are sorted. More may follow them.
  ASSERT_GE(spec->env.size(), 2U);
  EXPECT_EQ(spec->env[0], (EnvPair{"Z_FIRST", "1"}));
  EXPECT_EQ(spec->env[1], (EnvPair{"A_SECOND", "2"}));
  EXPECT_EQ(spec->cwd, "/work/space");

  // An empty command and a missing one give the same message. A bare name that cannot be resolved
  // is reported as not found in PATH, while a command given as a path is reported simply as not
  // found.
  const std::pair<api_types::agent_discovery::AgentMetadata, const char*> failures[] = {
      {entry("gemini", AgentSource::Custom, ""), "Agent 'Agent One' has no spawn command configured"},
      {entry("claude", AgentSource::Custom, std::nullopt),
       "Agent 'Agent One' has no spawn command configured"},
      {entry("qwen", AgentSource::Custom, "nothere-mirbex-xyz"),
       "Agent 'Agent One' CLI unavailable: command 'nothere-mirbex-xyz' not found in PATH"},
      {entry("x", AgentSource::Custom, "/nothere/agent"),
       "Agent 'Agent One' CLI unavailable: command '/nothere/agent' not found"},
  };
  for (const auto& [e, message] : failures) {
    auto out = run_to_end(acp::resolve_agent_command_spec(e, "conv-1", "/w", nullptr));
    ASSERT_FALSE(out) << message;
    EXPECT_EQ(out.error().kind(), AgentError::Kind::BadRequest);
    EXPECT_EQ(out.error().public_message(), message);
  }
  // A builtin agent without a command is looked up by its `binary_name` instead. The name used
  // here should exist on no machine, so the lookup fails and the message tells the user which
  // program to install.
  auto managed = entry("claude", AgentSource::Builtin, std::nullopt);
  managed.agent_source_info.binary_name = "nothere-claude-xyz";
  auto out = run_to_end(acp::resolve_agent_command_spec(managed, "conv-1", "/w", nullptr));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().public_message(),
            "Agent 'Agent One' requires `nothere-claude-xyz` to be installed and available on PATH");
}

// ---- the stored provider in engine terms

TEST(FactoryProviderMapping, EngineKindByPlatformAndModelProtocol) {
  // Maps a model name to its protocol. The value for m3 is an array and not a string, to show that
  // such an entry is passed over.
  const std::optional<std::string> protocols = R"({"m1":"anthropic","m2":"openai","m3":["anthropic"]})";
  // Platform names are matched by exact case, so "Anthropic" falls through to openai, as does the
  // empty platform. The protocol map counts for `new-api` but not for `deepseek`, which gets
  // openai for m1 despite the same map. The model lookup is case-sensitive as well (M1 is not m1),
  // and a map that is absent or not valid JSON leads to openai, not to an error.
  struct Case {
    const char* platform;
    const char* model;
    std::optional<std::string> protocols;
    const char* kind;
  } cases[] = {
      {"gemini-vertex-ai", "x", std::nullopt, "vertex"},
      {"anthropic", "x", std::nullopt, "anthropic"},
      {"bedrock", "x", std::nullopt, "bedrock"},
      {"Anthropic", "x", std::nullopt, "openai"},
      {"", "x", std::nullopt, "openai"},
      {"new-api", "m1", protocols, "anthropic"},
      {"new-api", "m2", protocols, "openai"},
      {"new-api", "M1", protocols, "openai"},
      {"new-api", "m3", protocols, "openai"},
      {"new-api", "m1", "not json", "openai"},
      {"new-api", "m1", std::nullopt, "openai"},
      {"deepseek", "m1", protocols, "openai"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::map_mirbex_provider(c.platform, c.model, c.protocols), c.kind)
        << c.platform << "/" << c.model;
}

TEST(FactoryProviderMapping, BaseUrlAndCompatibility) {
  using UC = engine::UrlAndCompat;
  // In the rows below `{}` means no value, while "" for the path is a value that is present and
  // empty; the comparison tells the two apart.
  const auto uc = [](std::optional<std::string> base, std::optional<std::string> field,
                     std::optional<std::string> path) {
    return UC{std::move(base), MirbexCompatOverrides{std::move(field), std::move(path)}};
  };
  // When `full` is false, trailing slashes are cut and then a single "/v1": ".../v1/v1" becomes
  // ".../v1" and "/api//" becomes "/api". If nothing is left, as for "/" or "/v1", there is no
  // base url. When `full` is true the url is already the complete endpoint, so it loses just its
  // trailing slash and the path is set to the empty string. Otherwise gemini keeps its "/v1", gets
  // "/v1beta/openai" appended and carries an explicit path.
  struct Case {
    const char* platform;
    const char* base;
    const char* kind;
    bool full;
    // The `max_completion_tokens` field is set when the host is exactly api.openai.com, in
    // whatever case, and the kind is openai. A longer host that merely begins with that name does
    // not get it, nor does the right host with the anthropic kind.
    UC expected;
  } cases[] = {
      {"custom", "https://h.example/v1/", "openai", false, uc("https://h.example", {}, {})},
      {"custom", "https://h.example/v1/v1", "openai", false, uc("https://h.example/v1", {}, {})},
      {"custom", "https://h.example/api//", "openai", false, uc("https://h.example/api", {}, {})},
      {"custom", "/", "openai", false, uc({}, {}, {})},
      {"custom", "/v1", "openai", false, uc({}, {}, {})},
      {"custom", "", "openai", false, uc({}, {}, {})},
      {"gemini", "https://g.example/", "openai", false,
       uc("https://g.example/v1beta/openai", {}, "/chat/completions")},
      {"gemini", "https://g.example/v1", "openai", false,
       uc("https://g.example/v1/v1beta/openai", {}, "/chat/completions")},
      {"gemini", "https://g.example/v1/chat/completions/", "openai", true,
       uc("https://g.example/v1/chat/completions", {}, "")},
      {"custom", "https://h.example/chat/completions/", "openai", true,
       uc("https://h.example/chat/completions", {}, "")},
      {"openai", "HTTPS://API.OPENAI.COM/v1", "openai", false,
       uc("HTTPS://API.OPENAI.COM", "max_completion_tokens", {})},
      {"openai", "https://api.openai.com", "openai", false,
       uc("https://api.openai.com", "max_completion_tokens", {})},
      {"openai", "https://api.openai.com.evil/v1", "openai", false,
       uc("https://api.openai.com.evil", {}, {})},
      {"openai", "https://api.openai.com/v1", "anthropic", false, uc("https://api.openai.com", {}, {})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::resolve_mirbex_url_and_compat(c.platform, c.base, c.kind, c.full), c.expected)
        << c.platform << " " << c.base;
}

TEST(FactoryProviderMapping, BedrockSettings) {
  auto profile =
      engine::resolve_bedrock_config(R"({"auth_method":"profile","region":"eu-west-1","profile":"dev"})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->region, "eu-west-1");
  EXPECT_EQ(profile->profile, "dev");
  EXPECT_FALSE(profile->access_key_id);
  EXPECT_FALSE(profile->session_token);
  // Settings that the method does not need are kept if known, like `profile` here, and the unknown
  // key `x` is ignored.
  auto keys = engine::resolve_bedrock_config(
      R"({"auth_method":"accessKey","region":"us-east-1","access_key_id":"AK","secret_access_key":"SK","profile":"p","x":1})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->access_key_id, "AK");
  EXPECT_EQ(keys->profile, "p");
  // Each of these gives no config at all, not a partly filled one: no `auth_method`, an
  // unsupported method, no region, text that is not JSON, and a region that is not a string.
  for (const char* bad :
       {R"({"region":"eu-west-1","profile":"dev"})", R"({"auth_method":"sso","region":"r"})",
        R"({"auth_method":"profile"})", "nope", R"({"auth_method":"profile","region":3})"})
    EXPECT_FALSE(engine::resolve_bedrock_config(std::string(bad))) << bad;
  EXPECT_FALSE(engine::resolve_bedrock_config(std::nullopt));
}

}  // namespace factory_rules_tests
