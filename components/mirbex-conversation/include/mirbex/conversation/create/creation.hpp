#pragma once
// The pieces a new conversation is made of, apart from the service that
// runs them in order (ConversationService::create): the assistant snapshot
// and its list rules, the initial skill list, the frozen MCP selection with a
// status per server, and the workspace check. Everything here works on the
// caller's values; only the functions taking a service reach its
// repositories.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/api_types/session_mcp.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/mcp_server.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {
class ConversationService;
}

namespace mirbex::conversation::create {

using api_types::agent_build_extra::SessionMcpServer;
using api_types::conversation::ConversationMcpStatus;

// ---- assistant snapshot ----

// Per-conversation choices that win over an assistant's defaults, also when
// empty; all absent when the request names no assistant or no overrides.
using AssistantConversationOverrides = api_types::conversation::AssistantConversationOverridesRequest;
AssistantConversationOverrides overrides_from_request(
    const std::optional<api_types::conversation::AssistantConversationRequest>& assistant);

struct AssistantSnapshotRules {
  std::string content;
  bool operator==(const AssistantSnapshotRules&) const = default;
};

// The assistant's four default modes ("auto" or "fixed"), as copied.
using AssistantSnapshotDefaultModes = api_types::conversation::AssistantSnapshotDefaultModes;

struct AssistantSnapshotResolvedDefaults {
  std::optional<std::string> model;
  std::optional<std::string> permission;
  std::vector<std::string> skill_ids;
  std::vector<std::string> disabled_builtin_skill_ids;
  std::vector<std::string> mcp_ids;
  bool operator==(const AssistantSnapshotResolvedDefaults&) const = default;
};

// The assistant of one conversation as it was when the conversation began.
struct AssistantSnapshot {
  std::string assistant_definition_id;
  std::string assistant_id;
  std::string assistant_source;
  std::string name;
  std::string avatar_type;
  std::optional<std::string> avatar;
  std::string agent_backend;
  AssistantSnapshotRules rules;
  AssistantSnapshotDefaultModes default_modes;
  AssistantSnapshotResolvedDefaults resolved_defaults;
  std::int64_t created_at = 0;
  bool operator==(const AssistantSnapshot&) const = default;
};

// A stored JSON list of texts: absent or blank is empty; anything but an
// array of strings is Internal "failed to parse assistant field <field>: ...".
std::expected<std::vector<std::string>, ConversationError> parse_json_string_list(
    const std::optional<std::string>& text, std::string_view field);
// `first` as it is, then each element of `second` not yet in the result.
std::vector<std::string> union_preserving_order(const std::vector<std::string>& first,
                                                std::vector<std::string> second);
// The snapshot row's values for a conversation (the three lists as compact
// JSON arrays).
db::AssistantSnapshotInput snapshot_input(std::string conversation_id, const AssistantSnapshot& snapshot);

// A conversation id that no stored conversation (and, for an ACP
// conversation, no leftover ACP session row) holds yet, starting with
// `first`; Internal after 16 draws that were all taken.
boost::asio::awaitable<std::expected<std::string, ConversationError>> free_conversation_id(
    const ConversationService& service, std::string first, common::AgentType agent_type);

// Nothing when a new conversation may use the assistant; AssistantRevoked
// for a revoked marketplace install, Unprocessable for one not installed
// whole, Internal when the lookup fails. No install repository: allowed.
boost::asio::awaitable<std::expected<void, ConversationError>> refuse_revoked_assistant(
    const ConversationService& service, std::string assistant_id);
// None without the three assistant repositories or a live definition.
boost::asio::awaitable<std::expected<std::optional<AssistantSnapshot>, ConversationError>>
resolve_assistant_snapshot(const ConversationService& service, std::string assistant_id,
                           std::optional<std::string> locale, AssistantConversationOverrides overrides,
                           const Json& extra);
// Writes "assistant_id", "preset_assistant_id", the rules and the resolved
// model (when the extra has no "current_model_id") into an object extra.
void write_snapshot_keys(Json& extra, const AssistantSnapshot& snapshot);
// The "auto" defaults become the assistant's remembered choices.
boost::asio::awaitable<std::expected<void, ConversationError>> persist_assistant_preferences_from_snapshot(
    const ConversationService& service, AssistantSnapshot snapshot);

// ---- initial skills ----

// Tries `keys` in order, removing each tried one; the first array of strings
// ends the search. Empty when none gives one.
std::vector<std::string> take_string_array(Json& object, std::initializer_list<std::string_view> keys);
// Auto-inject names not excluded, plus every enabled name; each once, sorted
// by bytes.
std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded);
// "skills" = `skills` in an object extra; nothing otherwise.
void freeze_skills(Json& extra, std::vector<std::string> skills);
// The request's and the assistant's lists, the consumed keys taken out.
boost::asio::awaitable<std::vector<std::string>> initial_skills(
    const ConversationService& service, Json& extra, const std::optional<AssistantSnapshot>& snapshot);

// ---- MCP selection ----

struct McpTransportSupport {
  bool stdio = true;
  bool http = false;
  bool sse = false;
  bool streamable_http = false;
  static McpTransportSupport all() { return {true, true, true, true}; }
  bool operator==(const McpTransportSupport&) const = default;
};

// None when the command could be started, else why not.
std::optional<std::string> validate_stdio_command(std::string_view command);
ConversationMcpStatus classify_repo_mcp_status(const db::McpServerRow& row,
                                               const McpTransportSupport& support);
ConversationMcpStatus classify_session_mcp_status(const SessionMcpServer& server,
                                                  const McpTransportSupport& support);
// Later servers of a name already seen are dropped.
std::vector<SessionMcpServer> dedupe_session_mcp_servers(std::vector<SessionMcpServer> servers);
// Removes "env" and "headers" from each element's "transport" object.
void strip_session_mcp_secrets(Json& servers);
// Replaces the status of the same name in place, else appends it.
void upsert_conversation_mcp_status(std::vector<ConversationMcpStatus>& statuses,
                                    std::unordered_map<std::string, std::size_t>& index,
                                    ConversationMcpStatus status);
// Copies "mcp_server_ids" to "selected_mcp_server_ids" when only the first is
// an array; true when it copied.
bool inherit_repo_mcp_selection(Json& extra);

boost::asio::awaitable<std::expected<McpTransportSupport, ConversationError>> resolve_acp_mcp_support_policy(
    const ConversationService& service, common::AgentType agent_type, const Json& extra);
// Writes "mcp_server_ids", "mcp_servers", "mcp_statuses" and, when session
// servers were given, "session_mcp_servers" without their secrets.
boost::asio::awaitable<std::expected<void, ConversationError>> freeze_mcp_selection(
    const ConversationService& service, common::AgentType agent_type, Json& extra,
    const std::optional<AssistantSnapshot>& snapshot);
// Drops from "selected_mcp_server_ids" the ids of soft-deleted servers.
boost::asio::awaitable<std::expected<void, ConversationError>> drop_deleted_inherited_mcp_servers(
    const ConversationService& service, Json& extra);

// ---- workspace ----

// The requested text unchanged when it names a folder; BadRequest
// "Workspace directory is empty" when blank; WorkspacePathUnavailable else.
std::expected<std::string, ConversationError> normalize_workspace_path(std::string_view path);

// The settled workspace of one creation.
struct CreationWorkspace {
  std::optional<std::string> custom;               // the checked folder the request named
  std::optional<std::filesystem::path> temporary;  // the folder below the work folder
  bool made = false;                               // the temporary folder did not exist before
};
// Checks the requested folder or makes the temporary one, and records it
// under "workspace" (a null extra becomes an object); "custom_workspace" is
// removed.
std::expected<CreationWorkspace, ConversationError> prepare_creation_workspace(
    Json& extra, common::AgentType agent_type, std::string_view conversation_id,
    const std::filesystem::path& work_dir);
// Removes the temporary workspace when this creation made it; a failure is
// logged.
void remove_refused_workspace(const CreationWorkspace& workspace);

// ---- bounds (mirbex/common/field_bounds.hpp) ----

// What a creation or an edit stores from its request, checked before
// anything is made: the name (at most 256 characters), the extra's keys (at
// most kMaxFreeKeys) and its permission modes ("session_mode" and the older
// "current_mode_id", at most 64 characters each, when they are texts) and
// the session MCP servers handed
// over under `key` (name, command, arguments, environment, address and
// headers, as stored servers are bounded; a server without an address is
// taken, its status tells it). InvalidField naming the field
// ("name", "extra.session_mode", "extra.session_mcp_servers[1].transport.command").
std::expected<void, ConversationError> check_conversation_name(const std::optional<std::string>& name);
std::expected<void, ConversationError> check_extra_modes(const Json& extra);
std::expected<void, ConversationError> check_session_mcp_servers(
    std::string_view key, const std::vector<SessionMcpServer>& servers);

// ---- settings only the server writes ----

// Removes from a client's extra the settings that name programs to run
// ("team_mcp_stdio_config", "guide_mcp_config").
void strip_server_only_settings(Json& extra);

}  // namespace mirbex::conversation::create
