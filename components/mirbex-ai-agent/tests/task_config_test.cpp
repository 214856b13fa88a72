// The engine configuration of a built-in engine agent: the user's global file
// under the build's values, with what the backend owns put back.

#include "mirbex/ai_agent/task_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::ai_agent {
namespace {

// Fixture that points XDG_CONFIG_HOME at a fresh temporary directory, so what resolve_task_config
// reads as the user's file is what global() wrote there and not the configuration of whoever runs
// the tests.
class TaskConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", dir.path.string());
    // Keys set in the shell that runs the tests are taken out, so no result depends on them.
    for (const char* name : {"API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}) env.set(name, std::nullopt);
    // An ofstream creates no directories; without this one global() would write nothing and report
    // nothing.
    std::filesystem::create_directories(dir.path / "mirbex");
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a test resolves.
  void global(const std::string& text) { std::ofstream(dir.path / "mirbex" / "config.toml") << text; }
  MirbexResolvedConfig base(std::string provider) {
    MirbexResolvedConfig r;
    r.provider = std::move(provider);
    r.model = "m1";
    r.api_key = "k";
    r.max_turns = 32768;
    r.sessions_dir = dir.path / "mirbex-cli-sessions";
    return r;
  }

  common::testing::ScopedEnv env;
  common::testing::TempDir dir{"mirbex-task-config"};
};

TEST_F(TaskConfigTest, BackendOwnedSectionsReplaceTheUsersFile) {
  global(
      "[tools]\nauto_approve = true\nallow_list = [\"Bash\"]\n[tools.skills]\nallow = [\"a*\"]\ndeny = "
      "[\"secret*\"]\n"
      "[session]\nmax_sessions = 3\ndirectory = \"/elsewhere\"\n"
      "[[hooks.pre_tool_use]]\nname = \"fmt\"\ncommand = \"fmt\"\n"
      "[mcp.servers.user]\ntransport = \"stdio\"\ncommand = \"user-server\"\n");
  auto resolved = base("anthropic");
  resolved.context_window = 64000;
  resolved.compat.api_path = std::nullopt;
  engine_config::McpServerConfig server;
  server.command = "backend-server";
  resolved.mcp_servers["team"] = server;
  auto config = resolve_task_config(resolved);
  // The checks below dereference the result, so a failed resolve has to end the test here.
  ASSERT_TRUE(config) << config.error().to_string();

  // The user's "Bash" is replaced, not merged into the list.
  EXPECT_EQ(config->tools.allow_list, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_FALSE(config->tools.auto_approve);
  EXPECT_TRUE(config->tools.skills.allow.empty());
  // Of the user's skill rules the deny list survives while the allow list is dropped.
  EXPECT_EQ(config->tools.skills.deny, std::vector<std::string>{"secret*"});
  EXPECT_EQ(config->hooks, engine_config::HooksConfig{});
  ASSERT_EQ(config->mcp.servers.size(), 1u);
  EXPECT_TRUE(config->mcp.servers.contains("team"));
  EXPECT_TRUE(config->session.enabled);
  EXPECT_EQ(config->session.directory, (dir.path / "mirbex-cli-sessions").string());
  // The user's limit of 3 gives way to the largest value the type holds.
  EXPECT_EQ(config->session.max_sessions, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(config->compact.context_window, 64000u);
  EXPECT_EQ(config->max_turns, 32768u);
  EXPECT_EQ(config->model, "m1");
  EXPECT_EQ(config->base_url, engine_config::default_anthropic_base_url());
}

TEST_F(TaskConfigTest, BaseUrlByProviderKindAndVertexRefused) {
  global("");
  struct Case {
    const char* provider;
    std::optional<std::string> base_url;
    std::string expected;
  };
  // Successes carry the prefix "base " so that one column can hold both a URL and the refusal text
  // without either passing for the other.
  const Case cases[] = {
      {"anthropic", std::nullopt, "base " + engine_config::default_anthropic_base_url()},
      {"openai", std::nullopt, "base " + engine_config::default_openai_base_url()},
      {"openai", "http://127.0.0.1:9/v1", "base http://127.0.0.1:9/v1"},
      {"vertex", std::nullopt,
       "The built-in engine does not support Vertex AI providers yet; choose another provider or agent."},
  };
  for (const auto& c : cases) {
    auto resolved = base(c.provider);
    resolved.base_url = c.base_url;
    auto config = resolve_task_config(resolved);
    EXPECT_EQ(config ? "base " + config->base_url : config.error().public_message(), c.expected)
        << c.provider;
  }
}

}  // namespace
}  // namespace mirbex::ai_agent
