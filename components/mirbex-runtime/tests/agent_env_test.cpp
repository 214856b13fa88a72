// The agent environment: reading `env`'s output, combining the login
// shell's variables with the server's, and the one capture per process from
// a real interactive login shell.

#include "mirbex/runtime/agent_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <ranges>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::runtime::agent_env::EnvList;
namespace agent_env = mirbex::runtime::agent_env;

// Follows an agent's environment from text to result: parse_env_output turns `env` text into name
// and value pairs, full_shell_env yields such pairs from a login shell, and
// build_agent_process_env merges them with the server's. The first two tests use fixed input, the
// last two start real shells with HOME in a temporary folder. full_shell_env keeps its capture for
// the whole process, so SHELL, HOME and PATH must be set before its first call.
TEST(ParseEnvOutput, ReadsVariablesAndContinuesMultiLineValues) {
  struct Case {
    const char* name;
    std::string text;
    EnvList parsed;
  };
  // Only a valid name followed by an equals sign starts a variable. In the second row `=x` has no
  // name, `9B` starts with a digit and `BASH_FUNC_f%%` holds percent signs, so all three lines
  // join the value of A. The line end that closes the text belongs to no value.
  const Case cases[] = {
      {"multi-line value", "FOO=1\nBAR=x\ny\nBAZ=3\n", {{"FOO", "1"}, {"BAR", "x\ny"}, {"BAZ", "3"}}},
      {"lines that start no variable continue one",
       "A=1\n=x\n9B=2\nBASH_FUNC_f%%=() {  echo\n}\n",
       {{"A", "1\n=x\n9B=2\nBASH_FUNC_f%%=() {  echo\n}"}}},
      {"lines before the first variable are dropped", "noise\nmore noise\nK=v\n", {{"K", "v"}}},
      {"empty value and further equals signs", "KEY=\nA=b=c\n", {{"KEY", ""}, {"A", "b=c"}}},
      {"a carriage return stays in its line", "W=a\r\n", {{"W", "a\r"}}},
      {"names may repeat", "R=1\nR=2", {{"R", "1"}, {"R", "2"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_env::parse_env_output(c.text), c.parsed) << c.name;
}

TEST(BuildAgentProcessEnv, ShellValuesWinPathIsMergedAndDisturbingOrSecretVariablesGo) {
  const EnvList server = {{"PATH", "/usr/bin:/bin"},        {"SHARED", "server"},       {"ONLY_SERVER", "s"},
                          {"NODE_OPTIONS", "--inspect"},    {"npm_config_cache", "/c"}, {"JWT_SECRET", "jwt"},
                          {"MIRBEX_LOCAL_API_TOKEN", "tok"}};
  const EnvList shell = {{"PATH", "/opt/homebrew/bin:/usr/bin"},
                         {"SHARED", "shell"},
                         {"NPM_TOKEN", "kept"},
                         {"npm_package_name", "x"},
                         {"CLAUDECODE", "1"},
                         {"MIRBEX_RELAY_HOST", "r"},
                         {"MIRBEX_TUNNEL_ADMIN_TOKEN", "a"}};
  // PATH starts with the server's folders and gains only those the shell adds: /usr/bin is in both
  // and stays once, so /opt/homebrew/bin comes last. The lower-case npm_ names go while NPM_TOKEN
  // stays.
  EXPECT_EQ(agent_env::build_agent_process_env(server, shell),
            (EnvList{{"NPM_TOKEN", "kept"},
                     {"ONLY_SERVER", "s"},
                     {"PATH", "/usr/bin:/bin:/opt/homebrew/bin"},
                     {"SHARED", "shell"}}));
  // No PATH anywhere: none in the result.
  EXPECT_EQ(agent_env::build_agent_process_env({{"A", "1"}}, {}), (EnvList{{"A", "1"}}));
}

// A real interactive login shell whose profile exports a secret of the
// server's, a multi-line value and a variable of its own; run once for any
// number of concurrent callers.
TEST(FullShellEnv, IsCapturedOnceFromARealLoginShellWithoutTheServersSecrets) {
  mirbex::common::testing::TempDir home("mirbex-agent-home");
  const auto runs = home.path / "runs";
  // Bash reads .bash_profile only as a login shell, so FROM_PROFILE can arrive no other way. Each
  // start appends one line to `runs`, and the greeting puts text that is no variable on the
  // output.
  std::ofstream(home.path / ".bash_profile") << "echo run >> '" << runs.string() << "'\n"
                                             << "echo 'Welcome to the machine'\n"
                                             << "export JWT_SECRET=from-profile\n"
                                             << "export MULTI='line one\nline two'\n"
                                             << "export FROM_PROFILE=yes\n";
  mirbex::common::testing::ScopedEnv env;
  env.set("SHELL", "/bin/bash");
  env.set("HOME", home.path.string());
  env.set("PATH", "/usr/bin:/bin");

  boost::asio::io_context io;
  // No coroutine starts before io.run(), so the three callers overlap; run() returns once all have
  // ended and get() then has its value.
  std::vector<std::future<EnvList>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(boost::asio::co_spawn(io, agent_env::full_shell_env(), boost::asio::use_future));
  io.run();
  const EnvList first = callers[0].get();
  for (auto& caller : callers | std::views::drop(1)) EXPECT_EQ(caller.get(), first);
  std::ifstream in(runs);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "run\n");

  const EnvList server = mirbex::common::testing::run_to_end(agent_env::server_environment());
  const EnvList agent = agent_env::build_agent_process_env(server, first);
  // Gives nullopt for a missing name, which keeps "removed" apart from "set to an empty value".
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : agent) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("MULTI"), "line one\nline two");
  EXPECT_EQ(value("FROM_PROFILE"), "yes");
  EXPECT_EQ(value("NO_COLOR"), "1");
  EXPECT_EQ(value("TERM"), "dumb");
  EXPECT_EQ(value("JWT_SECRET"), std::nullopt);
  // A later capture is the same one.
  EXPECT_EQ(mirbex::common::testing::run_to_end(agent_env::full_shell_env()), first);
}

TEST(LoadFullShellEnv, GivesNothingForAMissingRelativeOrFailingShell) {
  mirbex::common::testing::TempDir home("mirbex-agent-home");
  std::ofstream(home.path / ".bash_profile") << "exit 4\n";
  mirbex::common::testing::ScopedEnv env;
  env.set("HOME", home.path.string());
  // The three shells are unset, a relative name, and a real one whose profile exits with 4 before
  // `env` can print.
  for (const std::optional<std::string>& shell :
       {std::optional<std::string>{}, std::optional<std::string>("bash"),
        std::optional<std::string>("/bin/bash")}) {
    env.set("SHELL", shell);
    EXPECT_TRUE(mirbex::common::testing::run_to_end(agent_env::load_full_shell_env()).empty())
        << shell.value_or("unset");
  }
}

}  // namespace
