#pragma once
// Claude's ACP adapter of scripts/install_acp_agents.sh registered on the
// real server as a user registers a custom agent, talking to a loopback
// stand-in for its model service: shared by the remote roads that drive an
// ACP agent from a phone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "real_agent_support.hpp"
#include "remote_e2e.hpp"

namespace mirbex::app::testing::remote {

// The agent's id, or "" with the failure recorded.
inline std::string add_claude_over_standin(CoreServer& server, const std::string& llm_url,
                                           const std::filesystem::path& home) {
  namespace agents = mirbex::ai_agent::testing;
  const auto claude = std::find_if(agents::kRealAgents.begin(), agents::kRealAgents.end(),
                                   [](const auto& agent) { return agent.name == "claude-agent-acp"; });
  EXPECT_NE(claude, agents::kRealAgents.end());
  if (claude == agents::kRealAgents.end()) return "";
  const auto command = agents::real_agent_command(*claude, home, llm_url, home);
  Json env = Json::array();
  for (const auto& [name, value] : command.env) env.push_back({{"name", name}, {"value", value}});
  // A failing model service is given up at once instead of after retries.
  env.push_back({{"name", "CLAUDE_CODE_MAX_RETRIES"}, {"value", "0"}});
  const Json agent = {{"name", "Claude over the stand-in"},
                      {"command", command.command},
                      {"args", command.args},
                      {"env", env}};
  const auto made = server.send(http::testing::RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  EXPECT_EQ(made.status, 200) << made.body;
  const std::string id = e2e::json_of(made.body)["data"].value("id", "");
  EXPECT_FALSE(id.empty()) << made.body;
  return id;
}

}  // namespace mirbex::app::testing::remote
