#pragma once
// The ACP agent build of one conversation: the catalogue entry, the launch
// command with its environment, the MCP servers the agent is given, the
// session parameters, then the agent manager started, warmed up and tied to
// the session sync.
//
// Launch environment, in this order (each group keeps its own order; where a
// name repeats the later pair wins when the child starts):
//   1. the catalogue entry's env pairs;
//   2. the pairs the resolved command needs (the Node.js runtime's PATH, the
//      managed tool's folders);
//   3. defaults the list lacks: INITIAL_AGENT_MODE=workspace-write for the
//      Codex ACP tool only;
//   4. the CC Switch provider variables, for a catalogue entry whose backend
//      is "claude".
//
// MCP servers, in this order: the team server (team conversations) or the
// guide server (solo conversations of the guide-capable backends), then the
// user's stored servers the conversation selects, with the conversation's
// snapshot entries in place of the stored servers of their names (taking the
// stored credentials only when they launch the same target) and the other
// snapshot entries after them. Servers whose transport the agent did not
// declare, and servers that cannot be converted, are left out with a
// warning. The team and guide servers run this server's own executable.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/factory/mcp_server.hpp"
#include "mirbex/ai_agent/manager/acp/session_params.hpp"
#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/mcp/session_injection.hpp"

namespace mirbex::ai_agent::factory::acp {

using api_types::agent_build_extra::SessionMcpServer;
using api_types::agent_discovery::AgentMetadata;
using manager::acp::AcpSessionParams;
using McpCapabilityFlags = mcp::session_injection::AcpMcpSupport;

// ---- environment

using EnvDefault = std::pair<std::string_view, std::string_view>;
inline constexpr EnvDefault kCodexEnvDefaults[] = {{"INITIAL_AGENT_MODE", "workspace-write"}};

// Appends each default whose name (compared exactly) the list lacks.
std::vector<EnvPair> with_env_defaults(std::vector<EnvPair> env, std::span<const EnvDefault> defaults);

// ---- launch

// The launch command of a catalogue entry, its working folder the workspace.
// The builtin "claude" and "codex" entries run their managed ACP tool with
// the managed Node.js runtime; every other entry runs its own command,
// resolved as a Node.js tool, a path or a PATH name. Progress of runtime and
// tool preparation goes to the conversation's clients.
boost::asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_agent_command_spec(
    AgentMetadata entry, std::string conversation_id, std::string workspace,
    std::shared_ptr<realtime::EventBroadcaster> events);

struct StdioLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvPair> env;
};
// An MCP server's command resolved as agent commands are (without progress
// reports): the program, its leading arguments then `args`, `env` then the
// pairs the program needs. The resolver's text on failure. With
// `resolutions`, a command that build resolved already is not resolved again.
boost::asio::awaitable<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::vector<EnvPair> env,
    CommandResolutions* resolutions = nullptr);

// ---- MCP servers

// The agent's transports: parsed from the catalogue's recorded capabilities,
// stdio only without them.
McpCapabilityFlags capability_flags_of(const AgentMetadata& entry);

boost::asio::awaitable<std::vector<AcpMcpServer>> load_user_mcp_servers(
    std::shared_ptr<const db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> mcp_server_ids, std::string conversation_id,
    McpCapabilityFlags flags, CommandResolutions* resolutions = nullptr);
boost::asio::awaitable<std::expected<AcpMcpServer, std::string>> row_to_sdk_mcp_server(
    db::McpServerRow row, CommandResolutions* resolutions = nullptr);
boost::asio::awaitable<std::expected<AcpMcpServer, std::string>> session_server_to_sdk_mcp_server(
    SessionMcpServer entry, CommandResolutions* resolutions = nullptr);
// The string members of an object, sorted by name; none for anything else.
std::vector<EnvPair> parse_headers(const Json* value);
// Snapshot entries take the places of the stored entries of their names;
// the rest follow in snapshot order; a repeated snapshot name is dropped.
std::vector<AcpMcpServer> merge_session_servers(std::vector<AcpMcpServer> stored,
                                                std::vector<AcpMcpServer> snapshot,
                                                std::string_view conversation_id);
// The team or guide server (started from `bridge_program`), then `servers`.
std::vector<AcpMcpServer> resolve_mcp_servers(const AcpBuildExtra& extra, std::string_view conversation_id,
                                              std::vector<AcpMcpServer> servers,
                                              std::string_view bridge_program);

// Stored servers, snapshot entries (restored, filtered, converted), merged,
// with the image-generation server's key decided; each distinct stdio
// command resolved once. Never fails.
boost::asio::awaitable<std::vector<AcpMcpServer>> assemble_mcp_servers(
    const AcpBuildExtra& extra, std::string conversation_id, McpCapabilityFlags flags,
    std::shared_ptr<const AgentFactoryDeps> deps);

// ---- session parameters

// The trimmed preset; for a solo conversation of a guide-capable backend,
// followed by (or replaced by, without a preset) the team-mode guide.
std::optional<std::string> compose_preset_context(const std::optional<std::string>& preset,
                                                  const std::optional<std::string>& backend, bool team);

struct AcpParamsInput {
  std::optional<db::PersistedSessionState> persisted_state;
  std::string conversation_id;
  std::string workspace_path;
  bool workspace_custom = false;
  AgentMetadata entry;
  CommandSpec command;
  AcpBuildExtra extra;
  std::vector<AcpMcpServer> merged_servers;
  std::string data_dir;
  std::string bridge_program;
};
AcpSessionParams assemble_acp_params(AcpParamsInput input);

// ---- the build

boost::asio::awaitable<std::expected<AgentInstance, AgentError>> build(
    AcpSessionBuildContext ctx, std::string conversation_id, std::string workspace_path,
    bool workspace_custom, std::shared_ptr<const AgentFactoryDeps> deps);

}  // namespace mirbex::ai_agent::factory::acp
