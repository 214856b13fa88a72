// The agent-tool adapters against stand-in tools and configuration files in
// a home folder of the test's own: what they detect, the command lines they
// run, and how they rewrite the files they own.

#include "mirbex/mcp/adapters/adapters.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_tools.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

using namespace mirbex::mcp;
using namespace mirbex::mcp::adapters;
using mcp_testing::AgentTools;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

namespace {

class Adapters : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  AgentTools tools;
  mirbex::common::async::Runtime rt{2};
};

TEST_F(Adapters, AToolThatIsNotInstalledRunsNothing) {
  const std::vector<std::shared_ptr<const McpAgentAdapter>> adapters = {
      std::make_shared<ClaudeAdapter>(),    std::make_shared<GeminiAdapter>(),
      std::make_shared<QwenAdapter>(),      std::make_shared<CodexAdapter>(),
      std::make_shared<CodeBuddyAdapter>(), std::make_shared<MirbexAdapter>()};
  for (const auto& adapter : adapters) {
    EXPECT_FALSE(*run(adapter->is_installed()));
    auto detected = run(adapter->detect_existing());
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error().kind, McpError::Kind::AgentCliNotInstalled);
    EXPECT_EQ(detected.error().text, static_cast<const CliAdapter&>(*adapter).executable());
    EXPECT_EQ(run(adapter->remove_server("x")).error().kind, McpError::Kind::AgentCliNotInstalled);
  }
}

TEST_F(Adapters, ClaudeAddsAndRemovesThroughItsSubcommands) {
  tools.install("claude");
  ClaudeAdapter claude;
  ASSERT_TRUE(run(claude.install_server("files", McpStdio{"npx", {}, {{"B", "2"}, {"A", "1"}}})));
  ASSERT_TRUE(run(claude.install_server("web", McpHttp{"https://h/mcp", {{"X-Key", "v1"}, {"Auth", "t"}}})));
  tools.prints("claude", "Removed MCP server files from user config\n", 3);
  ASSERT_TRUE(run(claude.remove_server("files")));
  tools.prints("claude", "nothing here\n");
  ASSERT_TRUE(run(claude.remove_server("web")));
  const auto runs = tools.runs("claude");
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], (Args{"mcp", "add-json", "-s", "user", "files",
                           R"({"args":[],"command":"npx","env":{"A":"1","B":"2"}})"}));
  EXPECT_EQ(runs[1], (Args{"mcp", "add", "-s", "user", "--transport", "http", "web", "https://h/mcp",
                           "--header", "Auth: t", "--header", "X-Key: v1"}));
  EXPECT_EQ(runs[2], (Args{"mcp", "remove", "-s", "user", "files"}));  // "removed": one run only
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[3 + i][3], (std::array{"user", "local", "project"}[i]));
}

TEST_F(Adapters, GeminiAndQwenCommandLines) {
  tools.install("gemini");
  tools.install("qwen");
  GeminiAdapter gemini;
  QwenAdapter qwen;
  const McpServerTransport stdio = McpStdio{"node", {"-x", "s.js"}, {{"K", "v"}, {"L", "w"}}};
  const McpServerTransport sse = McpSse{"https://h/sse", {{"Auth", "t"}}};
  for (const auto& transport : {stdio, sse}) {
    ASSERT_TRUE(run(gemini.install_server("s", transport)));
    ASSERT_TRUE(run(qwen.install_server("s", transport)));
  }
  const auto g = tools.runs("gemini");
  EXPECT_EQ(g[0], (Args{"mcp", "add", "s", "node", "-x", "s.js", "-s", "user"}));
  EXPECT_EQ(g[1], (Args{"mcp", "add", "s", "https://h/sse", "--transport", "sse", "-s", "user"}));
  const auto q = tools.runs("qwen");
  EXPECT_EQ(q[0],
            (Args{"mcp", "add", "s", "node", "-x", "s.js", "--env", "K=v", "--env", "L=w", "-s", "user"}));
  EXPECT_EQ(q[1], (Args{"mcp", "add", "s", "https://h/sse", "--transport", "sse", "--header", "Auth: t", "-s",
                        "user"}));
  tools.prints("gemini", "\xe2\x9c\x93 s: node s.js (stdio) - Connected\n");
  auto detected = run(gemini.detect_existing());
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(detected->size(), 1u);
  tools.prints("gemini", "Server s Not Found\n");
  ASSERT_TRUE(run(gemini.remove_server("s")));
  EXPECT_EQ(tools.runs("gemini").size(), 4u);  // stops after the user scope
  // The tool's own messages on its standard error count as well.
  tools.prints("gemini", "");
  tools.errors("gemini", "Server \"s\" removed from user settings.\n");
  ASSERT_TRUE(run(gemini.remove_server("s")));
  EXPECT_EQ(tools.runs("gemini").size(), 5u);
  tools.errors("gemini",
               "Configured MCP servers:\n\n\xe2\x97\x8b s: node s.js (stdio) - Disabled\n"
               "\xe2\x9c\x93 t: https://h/mcp (http) - Connected\n");
  detected = run(gemini.detect_existing());
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(*detected, (std::vector<DetectedServer>{{"s", McpStdio{"node s.js", {}, {}}, false, "Disabled"},
                                                    {"t", McpHttp{"https://h/mcp", {}}, true, {}}}));
}

TEST_F(Adapters, QwenRemovalFallsBackToItsClientConfig) {
  tools.install("qwen");
  QwenAdapter qwen;
  const auto file = tools.home() / ".qwen" / "client_config.json";
  AgentTools::write(file, R"({"zeta":1,"mcpServers":{"s":{"command":"x"},"b":{"url":"u"},"a":{}}})");
  tools.prints("qwen", "Server s not found in user settings\n");
  ASSERT_TRUE(run(qwen.remove_server("s")));
  EXPECT_EQ(tools.runs("qwen").size(), 2u);  // "not found" does not stop the loop
  EXPECT_EQ(AgentTools::read(file),
            "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"b\": {\n      \"url\": \"u\"\n    }\n  },\n  "
            "\"zeta\": 1\n}");

  // A reported removal leaves the file alone; so does a name it lacks.
  const std::string before = AgentTools::read(file);
  tools.prints("qwen", "Removed server b\n");
  ASSERT_TRUE(run(qwen.remove_server("b")));
  tools.prints("qwen", "");
  ASSERT_TRUE(run(qwen.remove_server("missing")));
  EXPECT_EQ(AgentTools::read(file), before);

  AgentTools::write(file, "{ // comment\n \"mcpServers\": {\"a\": {}}}");
  auto commented = run(qwen.remove_server("a"));
  ASSERT_FALSE(commented.has_value());
  EXPECT_EQ(commented.error().kind, McpError::Kind::Json);
}

TEST_F(Adapters, AConfigFileBehindALinkIsNeitherReadNorWritten) {
  tools.install("qwen");
  QwenAdapter qwen;
  const auto elsewhere = tools.home() / "elsewhere.json";
  const std::string text = R"({"mcpServers":{"s":{}}})";
  AgentTools::write(elsewhere, text);
  std::filesystem::create_directories(tools.home() / ".qwen");
  std::filesystem::create_symlink(elsewhere, tools.home() / ".qwen" / "client_config.json");
  auto removed = run(qwen.remove_server("s"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().text.starts_with("read qwen config: ")) << removed.error().text;
  EXPECT_EQ(AgentTools::read(elsewhere), text);
}

TEST_F(Adapters, CodexTreatsAFailingExitAsAnError) {
  tools.install("codex");
  CodexAdapter codex;
  tools.prints("codex", R"([{"name":"a","transport":{"command":"run"}}])");
  auto detected = run(codex.detect_existing());
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(detected->size(), 1u);
  ASSERT_TRUE(run(codex.install_server("s", McpStdio{"npx", {"-y", "p"}, {{"K", "v"}}})));
  ASSERT_TRUE(run(codex.install_server("r", McpSse{"https://h/sse", {{"Auth", "t"}}})));
  const auto runs = tools.runs("codex");
  EXPECT_EQ(runs[0], (Args{"mcp", "list", "--json"}));
  EXPECT_EQ(runs[1], (Args{"mcp", "add", "s", "--env", "K=v", "--", "npx", "-y", "p"}));
  EXPECT_EQ(runs[2], (Args{"mcp", "add", "r", "--url", "https://h/sse"}));
  tools.errors("codex", "Error: config broken\n");
  tools.exits("codex", 1);
  detected = run(codex.detect_existing());
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error().text,
            "`codex mcp list --json` exited with exit status: 1: Error: config broken\n");
  EXPECT_TRUE(run(codex.remove_server("s")).has_value());  // removal ignores the exit status
}

TEST_F(Adapters, CodeBuddyReadsItsUserConfig) {
  tools.install("codebuddy");
  CodeBuddyAdapter buddy;
  EXPECT_TRUE(run(buddy.detect_existing())->empty());  // no file yet
  const auto file = tools.home() / ".codebuddy" / "mcp.json";
  AgentTools::write(file, R"({"mcpServers":{
    "z":{"command":"run","args":["a",1,"b"],"env":{"K":"v","N":1},"url":"ignored","disabled":"true"},
    "y":{"url":"https://h/sse","transportType":"SSE","headers":{"H":"1"}},
    "x":{"url":"https://h/sse","transportType":"sse","disabled":true},
    "w":{"name":"neither"},
    "v":"not an object"}})");
  auto detected = run(buddy.detect_existing());
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  ASSERT_EQ(detected->size(), 3u);
  EXPECT_EQ((*detected)[0], (DetectedServer{"x", McpSse{"https://h/sse", {}}, false, "Disabled"}));
  EXPECT_EQ((*detected)[1], (DetectedServer{"y", McpHttp{"https://h/sse", {{"H", "1"}}}, true, {}}));
  EXPECT_EQ((*detected)[2], (DetectedServer{"z", McpStdio{"run", {"a", "b"}, {{"K", "v"}}}, true, {}}));
  AgentTools::write(file, "{broken");
  EXPECT_EQ(run(buddy.detect_existing()).error().kind, McpError::Kind::Json);

  ASSERT_TRUE(run(buddy.install_server("s", McpStdio{"cmd", {}, {{"K", "v"}}})));
  ASSERT_TRUE(run(buddy.install_server("r", McpSse{"https://h/sse", {}})));
  const auto runs = tools.runs("codebuddy");
  EXPECT_EQ(runs[0], (Args{"mcp", "add", "-s", "user", "s", "cmd", "-e", "K=v"}));
  EXPECT_EQ(runs[1],
            (Args{"mcp", "add-json", "-s", "user", "r", R"({"transportType":"sse","url":"https://h/sse"})"}));
}

TEST_F(Adapters, OpencodeKeepsItsFileAndDropsComments) {
  OpencodeAdapter opencode;
  EXPECT_FALSE(*run(opencode.is_installed()));
  std::filesystem::create_directories(tools.config() / "opencode");
  EXPECT_TRUE(*run(opencode.is_installed()));  // the folder alone counts
  const auto file = tools.config() / "opencode" / "opencode.json";
  AgentTools::write(file,
                    "{\n  // servers\n  \"theme\": \"dark // not a comment\",\n  /* block */ \"mcp\": {\n"
                    "    \"caf\xc3\xa9\": {\"type\": \"streamable_http\", \"url\": \"https://h/\xc3\xa9\"},\n"
                    "    \"local\": {\"command\": \"run\", \"args\": [\"a\"]},\n"
                    "    \"odd\": {\"type\": \"websocket\", \"url\": \"ws://h\"},\n"
                    "    \"q\": {\"type\": \"sse\", \"url\": \"say \\\"/*\\\" here\"}\n  }\n}\n");
  auto detected = run(opencode.detect_existing());
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  ASSERT_EQ(detected->size(), 3u);
  EXPECT_EQ((*detected)[0], (DetectedServer{"caf\xc3\xa9", McpHttp{"https://h/\xc3\xa9", {}}, true, {}}));
  EXPECT_EQ((*detected)[1], (DetectedServer{"local", McpStdio{"run", {"a"}, {}}, true, {}}));
  EXPECT_EQ((*detected)[2], (DetectedServer{"q", McpSse{"say \"/*\" here", {}}, true, {}}));

  const std::string before = AgentTools::read(file);
  ASSERT_TRUE(run(opencode.remove_server("absent")));
  EXPECT_EQ(AgentTools::read(file), before);
  ASSERT_TRUE(run(opencode.install_server("new", McpStdio{"npx", {}, {}})));
  const std::string after = AgentTools::read(file);
  EXPECT_EQ(after.find("// servers"), std::string::npos);  // comments gone, strings kept
  EXPECT_EQ(after.find("/* block */"), std::string::npos);
  EXPECT_NE(after.find("\"dark // not a comment\""), std::string::npos);
  // Written in the tool's own shape, which it requires.
  auto reread = parse_jsonc(after);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ((*reread)["mcp"]["new"], Json::parse(R"({"type":"local","command":["npx"]})")) << after;
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  AgentTools::write(file, R"({"mcp":"off"})");
  EXPECT_EQ(run(opencode.detect_existing()).error().text, "mcp field is not an object");
  EXPECT_TRUE(run(opencode.remove_server("x")).has_value());
  AgentTools::write(file, R"({"mcp":{"a":{"command":"x"},}})");
  EXPECT_EQ(run(opencode.detect_existing()).error().kind, McpError::Kind::Json);
}

// The entries that the tool's own "mcp add" writes, in either of its two
// files; an entry of the second file replaces one of the same name.
TEST_F(Adapters, OpencodeReadsTheToolsOwnEntriesAndWritesThem) {
  OpencodeAdapter opencode;
  const auto dir = tools.config() / "opencode";
  AgentTools::write(dir / "opencode.jsonc", R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "files": {"type": "local", "command": ["python3", "server.py", "stdio"], "environment": {"K": "V"}},
    "web": {"type": "remote", "url": "http://127.0.0.1:9/mcp", "headers": {"X-Key": "v1"}},
    "ev": {"type": "remote", "url": "http://127.0.0.1:9/sse?x=1"},
    "empty": {"type": "local", "command": []},
    "shared": {"type": "local", "command": ["second"]}
  }
})");
  AgentTools::write(dir / "opencode.json",
                    R"({"mcp":{"shared":{"type":"local","command":["first"]},"only":{"command":"x"}}})");
  auto detected = run(opencode.detect_existing());
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  EXPECT_EQ(*detected, (std::vector<DetectedServer>{
                           {"ev", McpSse{"http://127.0.0.1:9/sse?x=1", {}}, true, {}},
                           {"files", McpStdio{"python3", {"server.py", "stdio"}, {{"K", "V"}}}, true, {}},
                           {"only", McpStdio{"x", {}, {}}, true, {}},
                           {"shared", McpStdio{"second", {}, {}}, true, {}},
                           {"web", McpHttp{"http://127.0.0.1:9/mcp", {{"X-Key", "v1"}}}, true, {}},
                       }));

  // A server goes into the file that holds its name, else the first one.
  ASSERT_TRUE(run(opencode.install_server("files", McpHttp{"https://h/mcp", {{"A", "1"}}})));
  ASSERT_TRUE(run(opencode.install_server("new", McpStdio{"run", {"-x"}, {{"K", "v"}}})));
  auto second = parse_jsonc(AgentTools::read(dir / "opencode.jsonc"));
  auto first = parse_jsonc(AgentTools::read(dir / "opencode.json"));
  ASSERT_TRUE(second.has_value() && first.has_value());
  EXPECT_EQ((*second)["mcp"]["files"],
            Json::parse(R"({"type":"remote","url":"https://h/mcp","headers":{"A":"1"}})"));
  EXPECT_EQ((*first)["mcp"]["new"],
            Json::parse(R"({"type":"local","command":["run","-x"],"environment":{"K":"v"}})"));
  EXPECT_FALSE((*first)["mcp"].contains("files"));

  // Removal takes the name out of both files.
  ASSERT_TRUE(run(opencode.remove_server("shared")));
  detected = run(opencode.detect_existing());
  ASSERT_TRUE(detected.has_value());
  for (const auto& server : *detected) EXPECT_NE(server.name, "shared");
  EXPECT_EQ(detected->size(), 5u);
}

TEST(Jsonc, CommentsOutsideStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\": 1 // tail\n}", R"({"a":1})"},
      {"{/* x */\"a\": \"//\"}", R"({"a":"//"})"},
      {"{\"a\": \"\\\"/*\"}", R"({"a":"\"/*"})"},
      {"[1, 2] /* never closed", "[1,2]"},
      {"[1] // no line feed", "[1]"},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = parse_jsonc(in);
    ASSERT_TRUE(parsed.has_value()) << in;
    EXPECT_EQ(parsed->dump(), out) << in;
  }
}

TEST_F(Adapters, TheOwnToolEditsTheFileItNames) {
  tools.install("mirbex");
  MirbexAdapter own;
  const auto file = tools.home() / "cfg" / "agent" / "config.toml";
  tools.prints("mirbex", file.string() + "\n");
  EXPECT_TRUE(run(own.detect_existing())->empty());
  ASSERT_TRUE(run(own.install_server("s", McpStdio{"npx", {}, {}})));  // creates the folder and file
  auto detected = run(own.detect_existing());
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  EXPECT_EQ(*detected, (std::vector<DetectedServer>{{"s", McpStdio{"npx", {}, {}}, true, {}}}));

  AgentTools::write(
      file,
      "# my settings\nmodel = \"m\"\n[mcp.servers.a]\ntype = \"streamable_http\"\nurl = \"https://h\"\n"
      "[mcp.servers.b]\ncommand = \"run\"\nargs = [\"x\", 1, \"y\"]\n"
      "[mcp.servers.c]\ntransport = 3\ntype = \"sse\"\ncommand = \"c\"\n"
      "[mcp.servers.d]\ntransport = \"sse\"\n[mcp.servers.e]\nurl = \"u\"\n");
  detected = run(own.detect_existing());
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  ASSERT_EQ(detected->size(), 3u);
  EXPECT_EQ((*detected)[0], (DetectedServer{"a", McpHttp{"https://h", {}}, true, {}}));
  EXPECT_EQ((*detected)[1], (DetectedServer{"b", McpStdio{"run", {"x", "y"}, {}}, true, {}}));
  EXPECT_EQ((*detected)[2], (DetectedServer{"c", McpStdio{"c", {}, {}}, true, {}}));

  const std::string before = AgentTools::read(file);
  ASSERT_TRUE(run(own.remove_server("absent")));
  EXPECT_EQ(AgentTools::read(file), before);
  ASSERT_TRUE(run(own.install_server("a", McpSse{"https://n/sse", {{"H", "1"}}})));
  const std::string after = AgentTools::read(file);
  EXPECT_EQ(after.find("# my settings"), std::string::npos);
  auto reread = parse_mirbex_config(after);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ((*reread)[0], (DetectedServer{"a", McpSse{"https://n/sse", {{"H", "1"}}}, true, {}}));
  EXPECT_NE(after.find("model = 'm'") == std::string::npos ? after.find("model = \"m\"") : 0,
            std::string::npos);

  AgentTools::write(file, "mcp = 1\n");
  EXPECT_EQ(run(own.install_server("x", McpStdio{"a", {}, {}})).error().text, "mcp is not a table");
  AgentTools::write(file, "[mcp\n");
  EXPECT_TRUE(run(own.detect_existing()).error().text.starts_with("failed to parse TOML: "));
  tools.prints("mirbex", "  \n");
  EXPECT_EQ(run(own.detect_existing()).error().text, "mirbex --config-path returned empty output");
}

}  // namespace
