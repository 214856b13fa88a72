#pragma once
// Claude's ACP adapter (installed by scripts/install_acp_agents.sh) as the
// agent of a team's slot over the application's real services: its
// catalogue entry pointed at the loopback stand-in for its model service, as
// a user registers a custom agent, and a slot that adopts the user's
// conversation with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "real_agent_support.hpp"
#include "team_real_services.hpp"

namespace mirbex::app::testing {

inline constexpr const char* kTeamClaudeId = "team-claude";

// The catalogue entry of Claude's ACP adapter pointed at the stand-in, its
// state in `home`.
inline db::UpsertAgentMetadataParams team_claude_entry(const std::filesystem::path& home,
                                                       const std::string& base_url) {
  const auto claude =
      std::find_if(ai_agent::testing::kRealAgents.begin(), ai_agent::testing::kRealAgents.end(),
                   [](const auto& agent) { return agent.name == "claude-agent-acp"; });
  const auto command = ai_agent::testing::real_agent_command(*claude, home, base_url, home);
  Json env = Json::array();
  for (const auto& [name, value] : command.env) env.push_back({{"name", name}, {"value", value}});
  // A failing model service is given up at once instead of after retries.
  env.push_back({{"name", "CLAUDE_CODE_MAX_RETRIES"}, {"value", "0"}});
  db::UpsertAgentMetadataParams row;
  row.id = kTeamClaudeId;
  row.name = "Claude over the stand-in";
  row.agent_type = "acp";
  row.agent_source = "custom";
  row.command = command.command;
  row.args = Json(command.args).dump();
  row.env = env.dump();
  row.sort_order = 1500;
  return row;
}

// The entry stored in the team's catalogue and the agent registry reloaded.
inline void register_team_claude(RealTeam& team, const std::filesystem::path& home,
                                 const std::string& base_url) {
  db::SqliteAgentMetadataRepository catalogue(*team.database, team.services->data_key());
  ASSERT_TRUE(team.rt.block_on(catalogue.upsert(team_claude_entry(home, base_url))));
  ASSERT_TRUE(team.rt.block_on(team.services->agent_registry()->invalidate_and_rehydrate()));
}

// A slot of the team running the user's conversation with the agent,
// adopted as team creation adopts one (an empty conversation id, with a
// failure, when it cannot be).
inline team::TeamAgent adopt_team_claude(RealTeam& team, const std::string& slot_id, const std::string& name,
                                         team::TeammateRole role) {
  api_types::conversation::CreateConversationRequest create;
  create.type = common::AgentType::Acp;
  create.name = "Claude";
  create.extra = Json{{"agent_id", kTeamClaudeId}};
  auto created = team.rt.block_on(team.services->conversation_service()->create(kRealTeamOwner, create));
  EXPECT_TRUE(created) << created.error().to_string();
  if (!created) return {};
  team::SlotConversationInput slot{kRealTeamOwner, team.team_id, slot_id,      role,       name,
                                   "claude",       "default",    std::nullopt, created->id};
  auto adopted = team.rt.block_on(team.service->provisioner().create_or_adopt_conversation(slot));
  EXPECT_TRUE(adopted) << adopted.error().to_string();
  if (!adopted) return {};
  return team::TeamAgent{slot_id,      name,        role,         adopted->conversation_id,
                         "claude",     "default",   std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt};
}

}  // namespace mirbex::app::testing
