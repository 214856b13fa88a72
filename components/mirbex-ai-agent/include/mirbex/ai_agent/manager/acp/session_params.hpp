#pragma once
// AcpSessionParams: everything the agent factory resolves for the ACP agent
// of one conversation before the agent is started.

#include <filesystem>
#include <optional>
#include <string>

#include "mirbex/ai_agent/manager/acp/session_state.hpp"
#include "mirbex/ai_agent/types.hpp"
#include "mirbex/api_types/agent_build_extra.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::manager::acp {

struct AcpSessionParams {
  std::string conversation_id;
  std::string workspace;
  // The working folder the session runs in (sent as "cwd").
  std::string cwd;
  api_types::agent_discovery::AgentMetadata agent;
  CommandSpec command;
  api_types::agent_build_extra::AcpBuildExtra extra;
  // The session state an earlier run of this conversation left.
  std::optional<PersistedSessionState> persisted;
  // The folder of the process registry and the package caches.
  std::filesystem::path runtime_root;
  // The group the registry watch of the agent's process runs in (the
  // server's); none: the agent's own group, so the watch ends with the agent.
  std::shared_ptr<common::async::TaskGroup> process_watches;
  // The MCP servers of the session, in the protocol's form.
  Json mcp_servers = Json::array();
  // The assistant's rules, put before the first prompt of a new session.
  std::optional<std::string> preset_context;
  // The conversation runs in a folder the user chose.
  bool custom_workspace = false;

  // {"cwd", "mcpServers"} of session/new.
  Json new_session_request() const;
};

}  // namespace mirbex::ai_agent::manager::acp
