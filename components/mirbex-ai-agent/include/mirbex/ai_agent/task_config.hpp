#pragma once
// The engine configuration a built-in engine agent runs with, derived from
// what its build resolved (provider, key, model, MCP servers, session
// folder), and the [tools] settings every engine task starts from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_config/resolve.hpp"

namespace mirbex::ai_agent {

// Provider compatibility settings the build decides for the engine.
struct MirbexCompatOverrides {
  std::optional<std::string> max_tokens_field;
  std::optional<std::string> api_path;
  bool operator==(const MirbexCompatOverrides&) const = default;
};

// Everything an engine agent's configuration is derived from.
struct MirbexResolvedConfig {
  std::string provider;  // engine provider kind name
  std::string model;
  std::string api_key;  // opened
  std::optional<std::string> base_url;
  MirbexCompatOverrides compat;
  std::optional<engine_config::BedrockConfig> bedrock;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t max_turns = 0;
  std::optional<std::string> system_prompt;
  std::optional<std::string> session_mode;
  std::map<std::string, engine_config::McpServerConfig> mcp_servers;
  std::filesystem::path sessions_dir;
  std::vector<std::filesystem::path> extra_skill_dirs;
  bool remote_origin = false;
};

// The user's global engine configuration with the build's values on top;
// MCP servers, hooks, [tools] (but its skills deny list) and the session
// store are the backend's, and saved sessions are never pruned. Vertex
// providers are refused.
std::expected<engine_config::Config, AgentError> resolve_task_config(const MirbexResolvedConfig& resolved);

// The [tools] settings of engine tasks: the defaults.
engine_config::ToolsConfig task_tools();

}  // namespace mirbex::ai_agent
