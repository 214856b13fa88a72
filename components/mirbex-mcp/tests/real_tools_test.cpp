// The agent tools' own command-line programs from the npm registry (Claude
// Code, Codex and Qwen Code as the ACP agents bring them; Gemini CLI and
// opencode from scripts/install_agent_tools.sh), each with a home and XDG
// folders of the test's own, inside a network namespace that has only the
// loopback: a stdio and a streamable-HTTP server (fixtures/mcp_server.py)
// added with the tool's own `mcp add`, then detected through
// GET /api/mcp/agent-configs, imported (stored switched off) and imported
// again (skipped as already there). Skipped with a reason when a tool is
// not installed or no namespace can be made.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp_fixture.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/mcp/adapters/cli_helpers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mcp_testing;
using Args = std::vector<std::string>;

const fs::path kAcpAgents = MIRBEX_ACP_AGENTS_DIR;
const fs::path kAgentTools = MIRBEX_AGENT_TOOLS_DIR;

struct RealTool {
  std::string source;     // the McpSource value, also the executable's name
  fs::path program;       // the installed program
  Args add_stdio;         // `mcp add` of the server "files", before its command line
  Args add_http;          // `mcp add` of the server "web", before its URL
  bool splits_command;    // the tool lists the command and its arguments apart
  std::string installer;  // the script that installs it
};

void PrintTo(const RealTool& tool, std::ostream* out) { *out << tool.source; }

std::string tool_name(const ::testing::TestParamInfo<RealTool>& info) { return info.param.source; }

const Args kScopedStdio = {"mcp", "add", "-s", "user", "files"};
const Args kScopedHttp = {"mcp", "add", "-s", "user", "--transport", "http", "web"};
const Args kPlainStdio = {"mcp", "add", "files", "--"};
const Args kPlainHttp = {"mcp", "add", "web", "--url"};

const RealTool kTools[] = {
    {"claude",
     kAcpAgents / "claude-agent-acp/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude",
     {"mcp", "add", "-s", "user", "files", "--"},
     kScopedHttp,
     false,
     "scripts/install_acp_agents.sh"},
    {"gemini", kAgentTools / "gemini-cli/node_modules/.bin/gemini", kScopedStdio, kScopedHttp, false,
     "scripts/install_agent_tools.sh"},
    {"qwen", kAcpAgents / "qwen-code/node_modules/.bin/qwen", kScopedStdio, kScopedHttp, false,
     "scripts/install_acp_agents.sh"},
    {"codex", kAcpAgents / "codex-acp/node_modules/.bin/codex", kPlainStdio, kPlainHttp, true,
     "scripts/install_acp_agents.sh"},
    {"opencode", kAgentTools / "opencode/node_modules/opencode-linux-x64/bin/opencode", kPlainStdio,
     kPlainHttp, true, "scripts/install_agent_tools.sh"},
};

// The streamable-HTTP stand-in, stopped with the test.
class HttpServer {
 public:
  explicit HttpServer(const fs::path& dir) : port_file_(dir / "http.port") {
    const std::string script = fixture("mcp_server.py");
    std::vector<std::string> argv{"python3", script, "http", port_file_.string()};
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, raw.data(), environ) != 0) pid_ = 0;
  }
  ~HttpServer() {
    if (pid_ == 0) return;
    // (Unreaped: its number is its own.)
    (void)mirbex::common::testing::FoundProcess::of(pid_).signal(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Its URL once it listens; empty when it never did.
  std::string url() const {
    const bool ready =
        mirbex::common::testing::wait_until([&] { return fs::exists(port_file_); }, std::chrono::seconds(60));
    if (!ready) return {};
    std::ifstream in(port_file_);
    std::string port;
    in >> port;
    return "http://127.0.0.1:" + port + "/mcp";
  }

 private:
  fs::path port_file_;
  pid_t pid_ = 0;
};

class RealTools : public McpTest, public ::testing::WithParamInterface<RealTool> {
 protected:
  // The tool's own command, its output shown when it fails.
  void tool(const Args& args) {
    auto ran = run(mirbex::mcp::adapters::run_cli_strict(GetParam().source, args, std::chrono::seconds(60)));
    ASSERT_TRUE(ran.has_value()) << ran.error().display();
  }
  // The servers that detection reports for the tool, by name.
  std::map<std::string, Json> detected() {
    const auto reply = request("GET", "/api/mcp/agent-configs", "", Caller::Trusted);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, Json> out;
    const Json body = body_of(reply);
    for (const auto& tool : body["data"])
      if (tool["source"] == GetParam().source)
        for (const auto& server : tool["servers"]) out[server["name"].get<std::string>()] = server;
    return out;
  }
  Json import() {
    const auto reply = request("POST", "/api/mcp/agent-configs/import",
                               R"({"source":")" + GetParam().source + R"(","names":["files","web"]})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply)["data"];
  }
};

TEST_P(RealTools, ServersAddedWithTheToolAreDetectedImportedOnceAndThenSkipped) {
  const RealTool& real = GetParam();
  if (!mirbex::common::testing::in_private_network()) {
    if (!fs::exists(real.program))
      GTEST_SKIP() << real.source << " is not installed at " << real.program << " (" << real.installer << ")";
    if (!mirbex::common::testing::private_network_available())
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_EQ(mirbex::common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." +
                                                                info->name()),
              0)
        << "the run in the private network";
    return;
  }

  // A home of the test's own; on the search path only this tool (as the
  // name the adapter looks for) and the system's programs.
  mirbex::common::testing::ScopedEnv env;
  for (const char* folder : {"home", "config", "data", "state", "cache", "bin"})
    fs::create_directories(dir.path / folder);
  env.set("HOME", (dir.path / "home").string());
  env.set("XDG_CONFIG_HOME", (dir.path / "config").string());
  env.set("XDG_DATA_HOME", (dir.path / "data").string());
  env.set("XDG_STATE_HOME", (dir.path / "state").string());
  env.set("XDG_CACHE_HOME", (dir.path / "cache").string());
  env.set("PATH", (dir.path / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  fs::create_symlink(real.program, dir.path / "bin" / real.source);

  HttpServer http(dir.path);
  const std::string url = http.url();
  ASSERT_FALSE(url.empty()) << "the HTTP stand-in did not start";
  const std::string script = fixture("mcp_server.py");
  Args add_stdio = real.add_stdio;
  add_stdio.insert(add_stdio.end(), {"python3", script, "stdio"});
  Args add_http = real.add_http;
  add_http.push_back(url);
  ASSERT_NO_FATAL_FAILURE(tool(add_stdio));
  ASSERT_NO_FATAL_FAILURE(tool(add_http));
  serve();

  if (real.source == "gemini") {
    // It switches every server off in a folder the user has not trusted
    // (ours: the tool runs where the server runs), and says so.
    const auto untrusted = detected();
    ASSERT_EQ(untrusted.size(), 2u);
    for (const auto& [name, server] : untrusted) {
      EXPECT_EQ(server["importable"], false) << server;
      EXPECT_EQ(server["import_skip_reason"], "Disabled") << server;
    }
    std::ofstream(dir.path / "home" / ".gemini" / "trustedFolders.json")
        << Json{{fs::canonical(fs::current_path()).string(), "TRUST_FOLDER"}}.dump();
  }

  const Json stdio_transport =
      real.splits_command ? Json{{"type", "stdio"}, {"command", "python3"}, {"args", {script, "stdio"}}}
                          : Json{{"type", "stdio"}, {"command", "python3 " + script + " stdio"}};
  const auto servers = detected();
  ASSERT_EQ(servers.size(), 2u) << Json(servers);
  ASSERT_TRUE(servers.contains("files") && servers.contains("web")) << Json(servers);
  EXPECT_EQ(servers.at("files")["importable"], true) << servers.at("files");
  EXPECT_EQ(servers.at("files")["transport"], stdio_transport);
  EXPECT_EQ(servers.at("web")["importable"], true) << servers.at("web");
  EXPECT_EQ(servers.at("web")["transport"], (Json{{"type", "http"}, {"url", url}}));

  const Json first = import();
  ASSERT_EQ(first["imported"].size(), 2u) << first;
  EXPECT_EQ(first["skipped"], Json::array());
  for (const auto& server : first["imported"]) {
    EXPECT_EQ(server["enabled"], false) << server;
    const auto& transport = server["transport"];
    if (server["name"] == "files") {
      EXPECT_EQ(transport, (Json{{"type", "stdio"}, {"command", "python3"}, {"args", {script, "stdio"}}}));
    } else {
      EXPECT_EQ(transport, (Json{{"type", "http"}, {"url", url}}));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers WHERE enabled = 0"), 2);

  const Json again = import();
  EXPECT_EQ(again["imported"], Json::array());
  EXPECT_EQ(again["skipped"], Json::parse(R"([{"name":"files","reason":"Already exists"},
      {"name":"web","reason":"Already exists"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);
}

INSTANTIATE_TEST_SUITE_P(Mcp, RealTools, ::testing::ValuesIn(kTools), tool_name);

}  // namespace
