#pragma once
// The agent-side stores: remote agents, ACP sessions, the agent catalogue and
// the token usage ledger.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/acp_session.hpp"
#include "mirbex/db/models/agent_metadata.hpp"
#include "mirbex/db/models/remote_agent.hpp"
#include "mirbex/db/models/token_usage.hpp"

namespace mirbex::db {

// ---- remote agents (`remote_agents`): values stored and returned as handed over ----

struct CreateRemoteAgentParams {
  std::string name;
  std::string protocol;
  std::string url;
  std::string auth_type;
  std::optional<std::string> auth_token;  // encrypted by the caller
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;   // encrypted by the caller
  std::optional<std::string> device_private_key;  // encrypted by the caller
  std::optional<std::string> device_token;
};

struct UpdateRemoteAgentParams {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> url;
  std::optional<std::string> auth_type;
  common::record::TriState<std::string> auth_token;
  std::optional<bool> allow_insecure;
  common::record::TriState<std::string> avatar;
  common::record::TriState<std::string> description;
};

// NotFound texts are "Remote agent '{id}' not found".
class IRemoteAgentRepository {
 public:
  virtual ~IRemoteAgentRepository() = default;

  // Oldest first.
  virtual DbAwaitable<std::vector<RemoteAgentRow>> list() const = 0;
  virtual DbAwaitable<std::optional<RemoteAgentRow>> find_by_id(std::string id) const = 0;
  // Id "ra_" + UUID v7, status "unknown"; the row as written.
  virtual DbAwaitable<RemoteAgentRow> create(CreateRemoteAgentParams params) const = 0;
  // The merged row (not read back).
  virtual DbAwaitable<RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams params) const = 0;
  virtual DbAwaitable<void> remove(std::string id) const = 0;
  // `last_connected_at` is kept when no time is given.
  virtual DbAwaitable<void> update_status(std::string id, std::string status,
                                          std::optional<std::int64_t> last_connected_at) const = 0;
};

// ---- ACP sessions (`acp_session`) ----

struct CreateAcpSessionParams {
  std::string conversation_id;
  std::string agent_backend;
  std::string agent_source;
  std::string agent_id;
};

// The runtime state kept under "runtime" of `session_config`.
struct PersistedSessionState {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  std::optional<std::string> config_selections;  // compact JSON text
  std::optional<std::string> context_usage;      // compact JSON text
  bool operator==(const PersistedSessionState&) const = default;
};

// Missing: leave the member alone; null: remove it; a value: set it (JSON text
// for the last two).
struct SaveRuntimeStateParams {
  common::record::TriState<std::string> current_mode_id;
  common::record::TriState<std::string> current_model_id;
  common::record::TriState<std::string> config_selections;
  common::record::TriState<std::string> context_usage;
};

class IAcpSessionRepository {
 public:
  virtual ~IAcpSessionRepository() = default;

  virtual DbAwaitable<std::optional<AcpSessionRow>> get(std::string conversation_id) const = 0;
  // Conflict "acp_session row for conversation '{}' already exists".
  virtual DbAwaitable<AcpSessionRow> create(CreateAcpSessionParams params) const = 0;
  virtual DbAwaitable<bool> update_session_id(std::string conversation_id, std::string session_id) const = 0;
  virtual DbAwaitable<bool> remove(std::string conversation_id) const = 0;
  // Absent without a row; Init "invalid session_config JSON: ..." for unreadable JSON.
  virtual DbAwaitable<std::optional<PersistedSessionState>> load_runtime_state(
      std::string conversation_id) const = 0;
  // False without a row; nothing to save: true without touching the database.
  virtual DbAwaitable<bool> save_runtime_state(std::string conversation_id,
                                               SaveRuntimeStateParams params) const = 0;
};

// ---- the agent catalogue (`agent_metadata`); `env` values sealed ----

struct UpsertAgentMetadataParams {
  std::string id;
  std::string name;
  std::string agent_type;
  std::string agent_source;
  std::optional<std::string> icon;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description;
  std::optional<std::string> description_i18n;
  std::optional<std::string> backend;
  std::optional<std::string> agent_source_info;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> env;  // JSON array of {name, value}; plaintext values or masks
  std::optional<std::string> native_skills_dirs;
  std::optional<std::string> behavior_policy;
  std::optional<std::string> yolo_id;
  std::optional<std::string> agent_capabilities;
  std::optional<std::string> auth_methods;
  std::optional<std::string> config_options;
  std::optional<std::string> available_modes;
  std::optional<std::string> available_models;
  std::optional<std::string> available_commands;
  std::int64_t sort_order = 0;
  bool enabled = true;
};

struct ApplyHandshakeParams {
  common::record::TriState<std::string> agent_capabilities;
  common::record::TriState<std::string> auth_methods;
  common::record::TriState<std::string> config_options;
  common::record::TriState<std::string> available_modes;
  common::record::TriState<std::string> available_models;
  common::record::TriState<std::string> available_commands;
};

struct UpdateLaunchConfigParams {
  common::record::TriState<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> env;  // plaintext values or masks
};

class IAgentMetadataRepository {
 public:
  virtual ~IAgentMetadataRepository() = default;

  // By `sort_order`, then `name` (byte order).
  virtual DbAwaitable<std::vector<AgentMetadataRow>> list_all() const = 0;
  virtual DbAwaitable<std::optional<AgentMetadataRow>> get(std::string id) const = 0;
  virtual DbAwaitable<std::optional<AgentMetadataRow>> find_by_source_and_name(std::string agent_source,
                                                                               std::string name) const = 0;
  virtual DbAwaitable<std::optional<AgentMetadataRow>> find_builtin_by_backend(std::string backend) const = 0;
  // Insert or replace every column of the record (keeping `created_at` and
  // `auth_failed_at`); the row read back.
  virtual DbAwaitable<AgentMetadataRow> upsert(UpsertAgentMetadataParams params) const = 0;
  virtual DbAwaitable<std::optional<AgentMetadataRow>> apply_handshake(std::string id,
                                                                       ApplyHandshakeParams params) const = 0;
  virtual DbAwaitable<bool> set_enabled(std::string id, bool enabled) const = 0;
  // True when the stored state flipped.
  virtual DbAwaitable<bool> set_auth_failed(std::string id, bool failed) const = 0;
  virtual DbAwaitable<std::optional<AgentMetadataRow>> update_launch_config(
      std::string id, UpdateLaunchConfigParams params) const = 0;
  virtual DbAwaitable<bool> remove(std::string id) const = 0;
};

// ---- token usage (`token_usage`): appended, aggregated when read ----

struct InsertTokenUsageParams {
  std::string conversation_id;
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
};

class ITokenUsageRepository {
 public:
  virtual ~ITokenUsageRepository() = default;

  virtual DbAwaitable<void> insert(InsertTokenUsageParams params) const = 0;
  // Per (provider name, model) within the inclusive window, largest input +
  // output first.
  virtual DbAwaitable<std::vector<TokenUsageSummaryRow>> summary(
      std::optional<std::int64_t> earliest, std::optional<std::int64_t> latest) const = 0;
  // One page newest first, and the number of all rows.
  virtual DbAwaitable<std::pair<std::vector<TokenUsageRow>, std::int64_t>> list(
      std::int64_t limit, std::int64_t offset) const = 0;
};

}  // namespace mirbex::db
