// The ACP agent build end to end against a stand-in agent that records how
// it was started: the launch environment in its layers, the MCP servers of
// its session request (bridge first, undeclared transports left out, stored
// secrets only where the launch is the same), the image-generation key, the
// refusals, and a failed warm-up that leaves no process behind.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "factory_fixture.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "process_support.hpp"

namespace factory_acp_tests {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;
using api_types::agent_build_extra::SessionMcpServer;
using api_types::agent_build_extra::SessionMcpSse;
using api_types::agent_build_extra::SessionMcpStdio;
using api_types::agent_build_extra::SessionMcpStreamableHttp;
using common::testing::LogCapture;
using common::testing::wait_until;

// Runs builds with a Python script as the launched agent and checks them from two ends: the JSON
// lines the script writes to a file, and the AcpAgentManager behind the returned agent. A test
// adds its rows, calls load_catalogue, fills an AcpBuildExtra and hands options(extra) with the
// deps to w.build. start and request then read the file afresh on each call, so they are of use
// only after a build. A build that succeeds leaves a live process, which the test ends with stop.
class FactoryAcp : public ::testing::Test {
 protected:
  FactoryWorld w;
  // Members are initialised in declaration order and this one reads w.data.path, so w has to stay
  // above it.
  std::string log_file = (w.data.path / "agent.jsonl").string();

  // Adds a catalogue row that runs python3 with the script, the log path and the flags as its
  // arguments. A null backend or capabilities becomes SQL NULL. The row carries ZED=entry and
  // ALPHA=2, which the layering test relies on. The texts go between single quotes unescaped, so
  // they must not contain one. The row takes effect once load_catalogue runs.
  void add_stand_in(const char* id, const char* backend, const char* flags, const char* capabilities) {
    const Json args = {MIRBEX_ACP_DUMP_AGENT, log_file, flags};
    w.add_agent(
        fmt::format("'{}', 'Stand-in {}', 'acp', 'custom', {}, 'python3', '{}', "
                    "'[{{\"name\":\"ZED\",\"value\":\"entry\"}},{{\"name\":\"ALPHA\",\"value\":\"2\"}}]', {}",
                    id, id, backend ? fmt::format("'{}'", backend) : "NULL", args.dump(),
                    capabilities ? fmt::format("'{}'", capabilities) : "NULL"));
  }

  // The conversation id conv-acp fixed here is the one later looked for in the log line and in
  // MIRBEX_IMG_CONVERSATION_ID.
  BuildTaskOptions options(AcpBuildExtra extra) {
    BuildTaskOptions o{AcpSessionBuildContext{std::nullopt, std::move(extra), std::nullopt, std::nullopt},
                       ConversationContext{"conv-acp", "u1", std::nullopt},
                       WorkspaceContext{w.workspace.path.string(), "", false},
                       {},
                       {},
                       std::nullopt};
    return o;
  }

  // A file that does not exist gives an empty list, because the stream fails to open and the loop
  // never runs. RefusedBuilds uses this to show that no agent was started.
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Gives the first start record, or a null Json when the agent wrote none, so a caller that needs
  // its fields should check for an object first.
  Json start() const {
    for (const auto& line : log_lines())
      if (line.contains("start")) return line["start"];
    return Json();
  }
  // Gives the params of the first line with this method, or a null Json. The empty default lets
  // lines without a method, such as the start record, pass by.
  Json request(const std::string& method) const {
    for (const auto& line : log_lines())
      if (line.value("method", "") == method) return line["params"];
    return Json();
  }
  // Turns the list of name and value objects into a map. A repeated name keeps its last value, so
  // duplicates cannot be seen through this helper.
  static std::map<std::string, std::string> env_of(const Json& server) {
    std::map<std::string, std::string> out;
    for (const auto& pair : server.value("env", Json::array()))
      out[pair["name"].get<std::string>()] = pair["value"].get<std::string>();
    return out;
  }
  // The result of acp() is dereferenced unchecked, so the agent must be an ACP one. The cast gives
  // null if the manager behind it has another type.
  static std::shared_ptr<manager::acp::AcpAgentManager> manager_of(const AgentInstance& agent) {
    return std::dynamic_pointer_cast<manager::acp::AcpAgentManager>(*agent.acp());
  }
  // Blocks until kill_and_wait has finished, so the test goes on only after that.
  void stop(const AgentInstance& agent) { w.runtime.block_on(agent.kill_and_wait(std::nullopt)); }
};

TEST_F(FactoryAcp, EnvironmentLayersAndServersInTheirOrder) {
  // Only http is declared, so both SSE servers below must be missing from the session request
  // while the HTTP ones stay.
  add_stand_in("stand-in", "claude", "", R"({"mcpCapabilities":{"http":true}})");
  w.load_catalogue();
  auto image = w.add_provider("openai", "", "img-key");
  // TOKEN is only in this row. The snapshot entry of the same name has equal command and arguments
  // but no variables, so a TOKEN seen by the agent can only come from here.
  w.add_server("stored-stdio", "stdio",
               R"({"command":"python3","args":["-m","srv"],"env":{"TOKEN":"stored-secret"}})");
  w.add_server("stored-sse", "sse", R"({"url":"http://127.0.0.1:9/sse"})");
  w.add_server("stored-http", "streamable_http",
               R"({"url":"http://127.0.0.1:9/mcp","headers":{"Auth":"h"}})");
  // The false flag switches the server off, so its name must not turn up in the request.
  w.add_server("switched-off", "stdio", R"({"command":"python3"})", false);
  w.add_server("mirbex-image-generation", "stdio", R"({"command":"python3","args":["img.py"]})", true, true);

  AcpBuildExtra extra;
  extra.agent_id = "stand-in";
  extra.backend = "qwen";  // replaced by the catalogue entry's
  extra.user_id = "u1";
  extra.preset_context = " rules ";
  // The first two entries share a name with a stored server and the last two exist only in the
  // snapshot. The image entry brings its own API key and usage URL, both of which must be
  // replaced. Its provider id leads to the row whose key is expected instead.
  extra.session_mcp_servers = {
      SessionMcpServer{"s1", "stored-stdio", SessionMcpStdio{"python3", {"-m", "srv"}, {}}},
      SessionMcpServer{"s2", "mirbex-image-generation",
                       SessionMcpStdio{"python3",
                                       {"img.py"},
                                       {{"MIRBEX_IMG_PROVIDER_ID", image.id},
                                        {"MIRBEX_IMG_PLATFORM", "openai"},
                                        {"MIRBEX_IMG_API_KEY", "forged"},
                                        {"MIRBEX_IMG_USAGE_URL", "http://elsewhere"}}}},
      SessionMcpServer{"s3", "snap-sse", SessionMcpSse{"http://127.0.0.1:9/s", {}}},
      SessionMcpServer{"s4", "snap-http", SessionMcpStreamableHttp{"http://127.0.0.1:9/h", {{"X", "1"}}}},
  };
  auto deps = w.deps();
  // The path given here differs from the command checked later, which shows that the guide is not
  // launched from the configured path.
  deps.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", "/tmp/not-this-program"};
  // ZED is also set by the catalogue entry, which makes the order of the two layers visible.
  deps.claude_provider_env = [] {
    return std::map<std::string, std::string>{{"ANTHROPIC_MODEL", "cc-model"}, {"ZED", "cc"}};
  };
  // The capture has to exist before the build, since the lines checked below are written during
  // it.
  LogCapture log("mirbex_ai_agent", spdlog::level::info);
  auto agent = w.build(options(extra), deps);
  ASSERT_TRUE(agent) << agent.error().to_string();

  // The launch: the entry's pairs, then CC Switch's (the later ZED wins).
  const auto manager = manager_of(*agent);
  const auto& env = manager->params().command.env;
  // Two entry pairs and two provider pairs make four: the list is appended to, not merged, and
  // keeps both ZED pairs. Which one takes effect shows only in the environment the child reports.
  ASSERT_EQ(env.size(), 4U);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"ZED", "entry"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"ALPHA", "2"}));
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"ANTHROPIC_MODEL", "cc-model"}));
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"ZED", "cc"}));
  EXPECT_TRUE(log.contains("cc-switch: env vars injected conversation_id=conv-acp keys=ANTHROPIC_MODEL,ZED"))
      << log.text();
  const Json started = start();
  EXPECT_EQ(started["env"]["ZED"], "cc");
  EXPECT_EQ(started["env"]["ALPHA"], "2");
  // The empty flags text still reaches the script as an argument of its own.
  EXPECT_EQ(started["argv"], (Json{MIRBEX_ACP_DUMP_AGENT, log_file, ""}));

  // The session request: the guide from this server's executable first.
  const Json servers = request("session/new")["mcpServers"];
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s["name"]);
  // Guards the range built below, which skips the first and the last name and would be invalid on
  // a short list.
  ASSERT_GE(names.size(), 5U);
  EXPECT_EQ(names.front(), "mirbex-team-guide");
  EXPECT_EQ(names.back(), "snap-http");
  // Only the two ends have a fixed place. The servers between them go into a set, so their order
  // among themselves is left open.
  std::set<std::string> stored(names.begin() + 1, names.end() - 1);
  EXPECT_EQ(stored, (std::set<std::string>{"stored-stdio", "stored-http", "mirbex-image-generation"}));
  EXPECT_EQ(servers[0]["command"], "/opt/mirbex/mirbex-core");
  EXPECT_EQ(servers[0]["args"], Json::array({"mcp-guide-stdio"}));
  // The guide is told the backend of the catalogue entry, although the request asked for qwen.
  EXPECT_EQ(env_of(servers[0])["MIRBEX_MCP_BACKEND"], "claude");
  for (const auto& s : servers) {
    if (s["name"] == "stored-stdio") {
      // Both the row and the snapshot say python3, while the agent is handed the resolved path.
      EXPECT_EQ(s["command"], *runtime::resolver::resolve_command_path("python3"));
      EXPECT_EQ(env_of(s)["TOKEN"], "stored-secret") << "the same launch regains the stored secret";
    }
    if (s["name"] == "mirbex-image-generation") {
      auto img = env_of(s);
      EXPECT_EQ(img["MIRBEX_IMG_API_KEY"], "img-key");
      EXPECT_EQ(img["MIRBEX_IMG_USAGE_URL"], "http://127.0.0.1:4321/api/token-usage/record");
      EXPECT_EQ(img["MIRBEX_IMG_USAGE_TOKEN"], "usage-token");
      EXPECT_EQ(img["MIRBEX_IMG_CONVERSATION_ID"], "conv-acp");
      // Counted on the raw list, because env_of would fold a repeated name into one. A single
      // entry proves that the forged key was replaced and not merely followed by the real one.
      int keys = 0;
      for (const auto& pair : s["env"]) keys += pair["name"] == "MIRBEX_IMG_API_KEY" ? 1 : 0;
      EXPECT_EQ(keys, 1);
    }
  }
  // One line for each source: stored-sse is reported under user_mcp and snap-sse under
  // session_mcp.
  EXPECT_EQ(log.count("user_mcp: transport unsupported by ACP agent; skipping"), 1) << log.text();
  EXPECT_EQ(log.count("session_mcp: transport unsupported by ACP agent; skipping"), 1) << log.text();
  EXPECT_FALSE(log.contains("stored-secret"));
  EXPECT_FALSE(log.contains("img-key"));
  // The blanks around the preset are trimmed. Five letters and two line breaks make the seven
  // characters compared, and whatever follows them is not pinned.
  EXPECT_EQ(manager->params().preset_context->substr(0, 7), "rules\n\n");
  EXPECT_EQ(agent->status(), std::nullopt) << "warmed up, no turn yet";
  stop(*agent);
}

TEST_F(FactoryAcp, MovedLaunchGetsNoStoredSecretOrKey) {
  add_stand_in("stand-in", "gemini", "", nullptr);
  w.load_catalogue();
  auto image = w.add_provider("openai", "", "img-key");
  // The stored arguments are -m srv, but the snapshot below asks for -m other. With the launch
  // changed, TOKEN must not be handed over. For the image server a single extra argument, --more,
  // has the same effect, even though its provider id is a real one.
  w.add_server("stored-stdio", "stdio",
               R"({"command":"python3","args":["-m","srv"],"env":{"TOKEN":"stored-secret"}})");
  w.add_server("mirbex-image-generation", "stdio", R"({"command":"python3","args":["img.py"]})", true, true);
  AcpBuildExtra extra;
  extra.agent_id = "stand-in";
  extra.session_mcp_servers = {
      SessionMcpServer{"s1", "stored-stdio", SessionMcpStdio{"python3", {"-m", "other"}, {}}},
      SessionMcpServer{
          "s2", "mirbex-image-generation",
          SessionMcpStdio{"python3",
                          {"img.py", "--more"},
                          {{"MIRBEX_IMG_PROVIDER_ID", image.id}, {"MIRBEX_IMG_PLATFORM", "openai"}}}},
      SessionMcpServer{"s3", "snap-http", SessionMcpStreamableHttp{"http://127.0.0.1:9/h", {}}},
  };
  auto deps = w.deps();
  // Captured by reference, so that a call made anywhere during the build is noticed.
  bool asked = false;
  deps.claude_provider_env = [&asked] {
    asked = true;
    return std::map<std::string, std::string>{{"ANTHROPIC_MODEL", "cc"}};
  };
  LogCapture log("mirbex_ai_agent", spdlog::level::warn);
  auto agent = w.build(options(extra), deps);
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_FALSE(asked) << "CC Switch is read for Claude agents only";
  const Json servers = request("session/new")["mcpServers"];
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"stored-stdio", "mirbex-image-generation"}))
      << "no guide without a running guide server; http left out without declared capabilities";
  for (const auto& s : servers) {
    auto env = env_of(s);
    // Counts names, so a variable that is present but empty would fail as well.
    EXPECT_EQ(env.count("TOKEN"), 0U);
    EXPECT_EQ(env.count("MIRBEX_IMG_API_KEY"), 0U);
    EXPECT_EQ(env.count("MIRBEX_IMG_USAGE_TOKEN"), 0U);
  }
  EXPECT_TRUE(log.contains("reason=command or arguments differ from the stored server")) << log.text();
  EXPECT_TRUE(log.contains("it is launched without that server's credentials")) << log.text();
  stop(*agent);
}

TEST_F(FactoryAcp, TeamConversationGetsTheTeamServerAndNoGuide) {
  add_stand_in("stand-in", "claude", "", nullptr);
  w.load_catalogue();
  AcpBuildExtra extra;
  extra.agent_id = "stand-in";
  extra.team_mcp_stdio_config =
      api_types::team_mcp::TeamMcpStdioConfig{"t1", 4100, "tok", "slot-1", "/bin/sh"};
  auto deps = w.deps();
  // With a guide configured too, the single server found below shows that the team server takes
  // its place and does not join it.
  deps.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", "/bin/sh"};
  auto agent = w.build(options(extra), deps);
  ASSERT_TRUE(agent) << agent.error().to_string();
  const Json servers = request("session/new")["mcpServers"];
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers[0]["name"], "mirbex-team");
  EXPECT_EQ(servers[0]["command"], "/opt/mirbex/mirbex-core") << "the stored binary_path is never run";
  // The guide is gone from the build data the manager keeps, not just from the session request.
  EXPECT_FALSE(manager_of(*agent)->params().extra.guide_mcp_config);
  stop(*agent);
}

TEST_F(FactoryAcp, RefusedBuilds) {
  add_stand_in("stand-in", "claude", "", nullptr);
  // This row has no command at all, and the next names one that cannot be found. The two are
  // refused with different messages, each using the agent's display name.
  w.add_agent("'no-command', 'No command', 'acp', 'custom', 'qwen', NULL, NULL, NULL, NULL");
  w.add_agent("'gone', 'Gone', 'acp', 'custom', 'qwen', 'nothere-mirbex-agent', NULL, NULL, NULL");
  w.load_catalogue();
  struct Case {
    std::optional<std::string> agent_id;
    std::optional<std::string> backend;
    const char* message;
  } cases[] = {
      {"unknown", "claude", "ACP agent requires either agent_id or backend in extra"},
      {std::nullopt, "claude", "ACP agent requires either agent_id or backend in extra"},  // not builtin
      {std::nullopt, std::nullopt, "ACP agent requires either agent_id or backend in extra"},
      {"no-command", std::nullopt, "Agent 'No command' has no spawn command configured"},
      {"gone", std::nullopt,
       "Agent 'Gone' CLI unavailable: command 'nothere-mirbex-agent' not found in PATH"},
  };
  for (const auto& c : cases) {
    AcpBuildExtra extra;
    extra.agent_id = c.agent_id;
    extra.backend = c.backend;
    auto out = w.build(options(extra), w.deps());
    // An assertion that ends the test, since error() below may only be read when the build failed.
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().kind(), AgentError::Kind::BadRequest);
    EXPECT_EQ(out.error().public_message(), c.message);
  }
  EXPECT_TRUE(log_lines().empty()) << "nothing was started";
}

TEST_F(FactoryAcp, FailedWarmupStopsTheAgentAndItsProcessGroup) {
  // The fail_new flag makes the script refuse the new session, so the process is already running
  // when the build fails.
  add_stand_in("failing", "qwen", "fail_new", nullptr);
  w.load_catalogue();
  AcpBuildExtra extra;
  extra.agent_id = "failing";
  auto out = w.build(options(extra), w.deps());
  ASSERT_FALSE(out);
  // The agent's own words have to survive in the error the caller gets.
  EXPECT_TRUE(out.error().to_string().find("no sessions today") != std::string::npos)
      << out.error().to_string();
  const Json started = start();
  // Without a start record the process ids below could not be read.
  ASSERT_TRUE(started.is_object());
  const auto gone = [](const Json& pid) { return !process_running(pid.get<pid_t>()); };
  // The build returns once the agent is gone; its helper went with its group.
  EXPECT_TRUE(gone(started["pid"]));
  // The agent is checked once, right after the build, while its helper is given up to 2000 ms to
  // disappear.
  EXPECT_TRUE(wait_until([&] { return gone(started["helper_pid"]); }, std::chrono::milliseconds(2000)))
      << "the agent idles after its input closes; only a kill of its group ends it and its helper";
  // A later call builds from scratch.
  add_stand_in("stand-in", "qwen", "", nullptr);
  // The new row was inserted after the first load, so the catalogue must be read again before it
  // can be found.
  w.load_catalogue();
  extra.agent_id = "stand-in";
  auto again = w.build(options(extra), w.deps());
  ASSERT_TRUE(again) << again.error().to_string();
  stop(*again);
}

TEST_F(FactoryAcp, ClaudeAgentWithoutItsOwnModelsShowsTheCcSwitchChoices) {
  // CC Switch in a test home: its provider configures two models.
  common::testing::TempDir home{"cc-home"};
  std::filesystem::create_directories(home.path / ".cc-switch");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. Its
  // p1 selects the provider row inserted below.
  std::ofstream(home.path / ".cc-switch" / "settings.json") << R"({"currentProviderClaude":"p1"})";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home.path / ".cc-switch" / "cc-switch.db").c_str(), &db), SQLITE_OK);
  // Only glm has a pricing row, and with it a display name. The other model, big, is configured
  // for opus.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE providers (id TEXT, app_type TEXT, settings_config TEXT);"
                   "INSERT INTO providers VALUES ('p1', 'claude', "
                   "'{\"env\":{\"ANTHROPIC_MODEL\":\"glm\",\"ANTHROPIC_DEFAULT_OPUS_MODEL\":\"big\"}}');"
                   "CREATE TABLE model_pricing (model_id TEXT, display_name TEXT);"
                   "INSERT INTO model_pricing VALUES ('glm', 'GLM Large');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Closed before any build, so the rows are complete and this handle is out of the way when the
  // file is read.
  sqlite3_close(db);
  common::testing::ScopedEnv env;
  env.set("HOME", home.path.string());

  add_stand_in("plain", "claude", "", nullptr);
  // With the modes flag the script offers models of its own, m1 being the current one.
  add_stand_in("own-models", "claude", "modes", nullptr);
  add_stand_in("other", "qwen", "", nullptr);
  w.load_catalogue();
  // Builds one agent, asks for its model while it is still alive, then stops it. The check is an
  // EXPECT because a fatal assertion returns nothing and cannot be used in a lambda that returns a
  // value.
  const auto model_of = [&](const char* id) {
    AcpBuildExtra extra;
    extra.agent_id = id;
    auto agent = w.build(options(extra), w.deps());
    EXPECT_TRUE(agent) << agent.error().to_string();
    auto model = w.runtime.block_on(agent->get_model());
    stop(*agent);
    return model;
  };
  auto plain = model_of("plain");
  ASSERT_TRUE(plain);
  // Two configured variables give two choices. glm is shown as "GLM Large" from the pricing table,
  // and the opus variable gives the id opus, not the name big. The current choice is "default",
  // which is neither of them.
  ASSERT_EQ(plain->available_models.size(), 2U);
  EXPECT_EQ(plain->available_models[0].label, "GLM Large");
  EXPECT_EQ(plain->available_models[1].id, "opus");
  EXPECT_EQ(plain->current_model_id, "default");
  auto own = model_of("own-models");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->current_model_id, "m1") << "the agent's own list wins";
  EXPECT_FALSE(model_of("other")) << "only Claude agents read CC Switch";
}

}  // namespace factory_acp_tests
