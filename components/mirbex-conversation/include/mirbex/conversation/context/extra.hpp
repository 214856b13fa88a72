#pragma once
// The readers that turn a conversation's stored settings into agent build
// inputs: its extra text, lists of texts in it, the legacy scheduled-job
// key, the refusal of retired agent types, the team seed of ACP settings,
// the stored ACP runtime state and the built-in engine's build context.
// None touches the database.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::conversation::context {

// The reason given for a conversation of a retired agent type.
inline constexpr const char* kRetiredConversationReason =
    "This historical conversation can no longer be continued. Please start a new conversation.";

// The row's `extra` text as one JSON value of any kind; Internal "Invalid
// extra JSON: {}" when it is not JSON.
std::expected<Json, ConversationError> parse_extra(const db::ConversationRow& row);

// The texts of an array all of whose elements are texts; none for anything
// else (nothing is partly taken).
std::optional<std::vector<std::string>> parse_string_array(const Json* value);

// Fills an absent `cron_job_id` from a non-empty legacy "cronJobId".
void normalize_cron_alias(const db::ConversationRow& row, const Json& extra,
                          std::optional<std::string>& cron_job_id);

// Only "acp" and "mirbex" conversations still run an agent; the others are
// refused with Archived (the row's id and kRetiredConversationReason).
std::expected<void, ConversationError> reject_deprecated_runtime_kind(const db::ConversationRow& row,
                                                                      common::AgentType agent_type);

// For a team conversation: an absent or empty `backend`, `session_mode` or
// `current_model_id`, and an absent `team_mcp_stdio_config`, take the
// binding's value (which may itself be absent).
void apply_team_seed_to_acp_config(const std::optional<ai_agent::TeamSessionBinding>& binding,
                                   ai_agent::AcpBuildExtra& extra);

// The stored runtime state with what cannot be read dropped: the option
// selections kept only as an object of texts (rewritten compactly, a
// repeated key keeping its last value), the context usage only when it reads
// as a usage update record ("used" and "size" unsigned, an optional "cost"
// with a numeric "amount" and a text "currency", an optional "_meta"
// object). The agent factory reads the result into its own form. Never fails.
db::PersistedSessionState decode_persisted_session_state(db::PersistedSessionState stored);

// The built-in engine's build context; settings that cannot be read give
// the defaults (with a warning), keeping `created_by` "remote" when the
// extra says exactly that. Never fails.
ai_agent::MirbexSessionBuildContext build_mirbex_context(const db::ConversationRow& row, Json extra,
                                                         std::optional<ai_agent::TeamSessionBinding> binding);

}  // namespace mirbex::conversation::context
