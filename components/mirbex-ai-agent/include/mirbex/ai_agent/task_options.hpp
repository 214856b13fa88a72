#pragma once
// BuildTaskOptions: everything the conversation layer hands to the agent
// factory when a conversation needs an agent task. Plain data, built fresh
// for each request and moved, never shared.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/api_types/agent_build_extra.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

using api_types::agent_build_extra::AcpBuildExtra;
using api_types::agent_build_extra::MirbexBuildExtra;
using api_types::team::TeamSessionBinding;

struct AcpSessionBuildContext {
  std::optional<db::PersistedSessionState> persisted_state;
  AcpBuildExtra extra;
  std::optional<TeamSessionBinding> team_binding;
  std::optional<std::string> acp_session_id;

  bool team_bound() const { return team_binding.has_value(); }
};

struct MirbexSessionBuildContext {
  MirbexBuildExtra extra;
  std::optional<TeamSessionBinding> team_binding;

  bool team_bound() const { return team_binding.has_value(); }
};

using AgentSessionKind = std::variant<AcpSessionBuildContext, MirbexSessionBuildContext>;

struct ConversationContext {
  std::string conversation_id;
  std::string user_id;
  std::optional<std::string> source;
};

struct WorkspaceContext {
  std::string path;            // an existing folder
  std::string requested_path;  // the recorded workspace, empty when none
  bool custom = false;         // a folder the user chose
};

struct BuildTaskOptions {
  AgentSessionKind kind;
  ConversationContext conversation;
  WorkspaceContext workspace;
  common::ProviderWithModel provider;
  std::vector<std::string> skills;
  std::optional<TeamSessionBinding> team_binding;

  // Only the two agent types that still run get options: Acp and Mirbex.
  common::AgentType agent_type() const {
    return std::holds_alternative<AcpSessionBuildContext>(kind) ? common::AgentType::Acp
                                                                : common::AgentType::Mirbex;
  }
};

// The turn limit an engine conversation runs with when its settings do not
// name one.
inline constexpr std::uint64_t kDefaultMaxTurns = 32768;

// The engine build options used when a conversation's extra settings cannot
// be read: every option absent or empty, the default turn limit (not 0,
// which would leave the engine no turn at all), and `created_by` "remote"
// only when the raw settings say exactly that.
MirbexBuildExtra default_mirbex_build_extra(const Json& raw_extra);

}  // namespace mirbex::ai_agent
