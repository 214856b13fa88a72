#pragma once
// The bodies and replies of the routes that change the agent catalogue:
// enabling agents, launch settings of built-in agents, custom agents and
// their connection test.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_spelling.hpp"

namespace mirbex::api_types::custom_agent {

// Body of PATCH /api/agents/{id}/enabled.
struct SetEnabledRequest {
  bool enabled = false;

  bool operator==(const SetEnabledRequest&) const = default;
};
MIRBEX_RECORD_DECL(SetEnabledRequest);

// Body of PUT /api/agents/{id}/launch-config: the whole launch setting of an
// agent that is not a custom one; missing lists store empty ones.
struct BuiltinAgentOverrideRequest {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<agent_discovery::AgentEnvEntry> env;

  bool operator==(const BuiltinAgentOverrideRequest&) const = default;
};
MIRBEX_RECORD_DECL(BuiltinAgentOverrideRequest);

// The `advanced` settings of a custom agent; every member may be missing.
struct CustomAgentAdvancedOverrides {
  std::optional<std::string> yolo_id;
  std::optional<std::vector<std::string>> native_skills_dirs;
  std::optional<agent_discovery::BehaviorPolicy> behavior_policy;
  std::optional<std::string> description;

  bool operator==(const CustomAgentAdvancedOverrides&) const = default;
};
MIRBEX_RECORD_DECL(CustomAgentAdvancedOverrides);

// Body of POST /api/agents/custom and PUT /api/agents/custom/{id}.
struct CustomAgentUpsertRequest {
  std::string name;
  std::string command;
  std::optional<std::string> icon;
  std::vector<std::string> args;
  std::vector<agent_discovery::AgentEnvEntry> env;
  std::optional<CustomAgentAdvancedOverrides> advanced;
  // The key `args` was read under ("args" or "acp_args"), which its errors name.
  common::record::Spelling args_key{"args"};

  bool operator==(const CustomAgentUpsertRequest&) const = default;
};
MIRBEX_RECORD_DECL(CustomAgentUpsertRequest);

struct DeleteCustomAgentResponse {
  bool deleted = false;

  bool operator==(const DeleteCustomAgentResponse&) const = default;
};
MIRBEX_RECORD_DECL(DeleteCustomAgentResponse);

// Body of POST /api/agents/custom/try-connect. Unlike the bodies above, `env`
// is an object of name to value.
struct TryConnectCustomAgentRequest {
  std::string command;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;
  std::optional<std::string> runtime_scope_id;
  std::optional<std::string> agent_id;
  // The key `acp_args` was read under ("acp_args" or "args"), which its errors name.
  common::record::Spelling acp_args_key{"acp_args"};

  bool operator==(const TryConnectCustomAgentRequest&) const = default;
};
MIRBEX_RECORD_DECL(TryConnectCustomAgentRequest);

// How far a connection test got; tagged by "step".
struct TryConnectSuccess {
  bool operator==(const TryConnectSuccess&) const = default;
};
MIRBEX_RECORD_DECL(TryConnectSuccess);

// The program could not be started or ended before answering.
struct TryConnectFailCli {
  std::string error;
  bool operator==(const TryConnectFailCli&) const = default;
};
MIRBEX_RECORD_DECL(TryConnectFailCli);

// The program started but its initialize request failed or timed out.
struct TryConnectFailAcp {
  std::string error;
  bool operator==(const TryConnectFailAcp&) const = default;
};
MIRBEX_RECORD_DECL(TryConnectFailAcp);

using TryConnectCustomAgentResponse = std::variant<TryConnectSuccess, TryConnectFailCli, TryConnectFailAcp>;
MIRBEX_RECORD_DECL(TryConnectCustomAgentResponse);

}  // namespace mirbex::api_types::custom_agent
