#pragma once
// The built-in engine agent build of one conversation: the system prompt
// (with the team-mode guide for solo conversations), the MCP servers the
// engine connects to, the stored provider in engine terms, the saved session
// to resume (the former session folder moved to its current name once), then
// the engine made and wrapped in its agent manager.
//
// MCP servers by name, in order of precedence: a snapshot entry of the
// conversation replaces any server of its name (taking the stored server's
// credentials only when it launches the same target); the system's own server
// (team, or guide for solo conversations) keeps its name against stored
// servers; among stored servers a later row of a name replaces an earlier
// one. The team and guide servers run this server's own executable.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/factory/mcp_server.hpp"
#include "mirbex/ai_agent/task_config.hpp"
#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::ai_agent::factory::engine {

using engine_config::McpServerConfig;
using McpServerMap = std::map<std::string, McpServerConfig>;
using api_types::agent_build_extra::SessionMcpServer;

// ---- provider mapping (pure; the provider health check relies on that)

// "anthropic", "bedrock", "openai" or "vertex".
std::string map_mirbex_provider(std::string_view platform, std::string_view model,
                                const std::optional<std::string>& model_protocols);

struct UrlAndCompat {
  std::optional<std::string> base_url;
  MirbexCompatOverrides compat;
  bool operator==(const UrlAndCompat&) const = default;
};
// The host of the official OpenAI API, whose newer models take
// "max_completion_tokens".
inline constexpr std::string_view kOfficialOpenAiHost = "api.openai.com";
UrlAndCompat resolve_mirbex_url_and_compat(std::string_view platform, std::string_view base_url,
                                           std::string_view provider_kind, bool is_full_url,
                                           std::string_view official_openai_host = kOfficialOpenAiHost);

// None for absent or unreadable settings.
std::optional<engine_config::BedrockConfig> resolve_bedrock_config(const std::optional<std::string>& stored);

// ---- MCP servers and skill folders

// The guide server's name and the subcommand of this program that bridges to it.
inline constexpr std::string_view kGuideServerName = "mirbex-team-guide";
inline constexpr std::string_view kGuideSubcommand = "mcp-guide-stdio";

// The team server, else the guide server for a guide-capable backend, each
// started from `bridge_program`; else nothing.
McpServerMap resolve_mcp_servers(const MirbexBuildExtra& extra, std::string_view conversation_id,
                                 std::string_view bridge_program);
// A stdio command resolved through the managed runtimes, progress to the
// conversation's clients; the resolved environment laid over `env`. With
// `resolutions`, a command that build resolved already is not resolved (nor
// reported) again.
boost::asio::awaitable<std::expected<McpServerConfig, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::string conversation_id, std::shared_ptr<realtime::EventBroadcaster> events,
    CommandResolutions* resolutions = nullptr);
boost::asio::awaitable<McpServerMap> load_user_mcp_servers(
    std::shared_ptr<const db::IMcpServerRepository> repository,
    std::optional<std::vector<std::string>> selection, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> events, CommandResolutions* resolutions = nullptr);
boost::asio::awaitable<void> merge_session_snapshot_mcp_servers(
    McpServerMap& servers, std::vector<SessionMcpServer> snapshot, std::string conversation_id,
    std::shared_ptr<realtime::EventBroadcaster> events, CommandResolutions* resolutions = nullptr);
// When `snapshot` launches the same target as `stored`, it takes the stored
// environment and headers (a stored empty value keeps the snapshot's own).
bool adopt_repo_secrets(McpServerConfig& snapshot, const McpServerConfig& stored);
// The conversation's remote skill link folder, for conversations created by a
// paired remote device, when it exists.
std::vector<std::filesystem::path> extra_skill_dirs_of(const std::filesystem::path& work_dir,
                                                       std::string_view conversation_id,
                                                       const std::optional<std::string>& created_by);

// ---- session folders

inline constexpr std::string_view kFormerSessionFolder = "tolvrs-sessions";
// Renames <data_dir>/tolvrs-sessions to mirbex-cli-sessions when only the
// former exists. True when it moved.
bool move_former_session_folder(const std::filesystem::path& data_dir);

// ---- the build

boost::asio::awaitable<std::expected<AgentInstance, AgentError>> build(
    MirbexSessionBuildContext context, common::ProviderWithModel provider, std::string conversation_id,
    std::string workspace_path, bool workspace_custom, std::shared_ptr<const AgentFactoryDeps> deps);

}  // namespace mirbex::ai_agent::factory::engine
