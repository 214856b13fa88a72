// The connection test of custom agents against the scripted agent, started
// as a real process.

#include "mirbex/ai_agent/protocol/custom_agent_probe.hpp"

#include <gtest/gtest.h>

#include "acp_test_support.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol;
using mirbex::ai_agent::testing::fake_agent_script;
using mirbex::ai_agent::testing::run_to_end;

// The expected string is the whole error text, so every failing case pins both the leading code,
// such as "cli_not_found", and the message after it. Changing either in the probe means changing
// the table here.
TEST(CustomAgentProbe, Outcomes) {
  common::testing::TempDir cache;
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::string expected;  // empty: success
  };
  const std::string script = fake_agent_script();
  // The cases run in sequence, each with its own limit. "silent" gets one second instead of
  // kProbeTimeout, which keeps the wait short and puts "1s" into the expected text. A bare name
  // that is missing is reported as not found in PATH, a path with slashes only as not found.
  const std::vector<Case> cases = {
      // Only the first word of the command is the program.
      {"python3 --ignored words", {script, "normal"}, kProbeTimeout, ""},
      {"python3",
       {script, "exit_stderr"},
       kProbeTimeout,
       "acp_init_failed: CLI exited before ACP initialize completed (status=exit code 3): fatal: bad config"},
      {"python3",
       {script, "init_error"},
       kProbeTimeout,
       "acp_init_failed: ACP initialize failed: Authentication required"},
      {"python3",
       {script, "silent"},
       std::chrono::seconds(1),
       "acp_init_failed: ACP initialize did not complete within 1s"},
      {"no-such-agent-cli-for-mirbex",
       {},
       kProbeTimeout,
       "cli_not_found: command 'no-such-agent-cli-for-mirbex' not found in PATH"},
      {"/nonexistent/mirbex/agent",
       {},
       kProbeTimeout,
       "cli_not_found: command '/nonexistent/mirbex/agent' not found"},
  };
  for (const auto& c : cases) {
    auto result = run_to_end(try_connect_custom_agent(c.command, c.args, {{"MIRBEX_PROBE_TEST", "1"}},
                                                      cache.path.string(), nullptr, c.limit));
    // A success becomes an empty string, so one comparison covers both outcomes; error() may only
    // be read when there is no value.
    EXPECT_EQ(result.has_value() ? std::string() : result.error().to_string(), c.expected) << c.command;
  }
}

// An agent without a command and one with an unknown command both give nullopt. Only the end of
// the found path is compared, as the directory of python3 differs between machines.
TEST(ProbeCommand, LooksTheCommandUp) {
  api_types::agent_discovery::AgentMetadata agent;
  EXPECT_EQ(probe_command(agent), std::nullopt);
  agent.command = "no-such-agent-cli-for-mirbex";
  EXPECT_EQ(probe_command(agent), std::nullopt);
  agent.command = "python3";
  const auto found = probe_command(agent);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->ends_with("/python3")) << *found;
}

}  // namespace
