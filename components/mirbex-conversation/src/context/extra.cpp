/*
 * Turns a conversation row's extra JSON and its stored session state into settings that a session
 * can be built from. A retired agent type or an unparsable extra comes back as an error, whereas
 * malformed optional parts are dropped or replaced by defaults. Where two sources offer a value,
 * the conversation's own setting wins, and the team binding or a legacy key only fills the gap.
 */
#include "mirbex/conversation/context/extra.hpp"

#include "json_members.hpp"
#include "log.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_enum.hpp"

namespace mirbex::conversation::context {

using detail::member;

namespace {

// An empty string counts as missing, so a team binding can replace a blank setting.
bool absent_or_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// The protocol's usage update record: "used" and "size" unsigned 64-bit
// counts, an optional "cost" {"amount": number, "currency": text}, an
// optional "_meta" object; other members are ignored.
bool is_usage_update(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* count : {"used", "size"}) {
    const Json* n = member(value, count);
    // A parsed 12 passes and 12.0 does not, because the latter is held as floating point. A null
    // count is refused as well.
    if (n == nullptr || !n->is_number_integer()) return false;
    // An integer may be held as signed, and then only its sign matters. The unsigned test comes
    // first because a count above the int64 range could turn negative in the conversion.
    if (!n->is_number_unsigned() && n->get<std::int64_t>() < 0) return false;
  }
  if (const Json* cost = member(value, "cost"); cost != nullptr && !cost->is_null()) {
    // member gives null for a cost that is no object, so a cost of 5 fails below just like one
    // without an amount.
    const Json* amount = member(*cost, "amount");
    const Json* currency = member(*cost, "currency");
    if (amount == nullptr || !amount->is_number() || currency == nullptr || !currency->is_string())
      return false;
  }
  if (const Json* meta = member(value, "_meta"); meta != nullptr && !meta->is_null() && !meta->is_object()) {
    return false;
  }
  return true;
}

}  // namespace

// Only the syntax is checked: an extra of [] or 3 is returned as it stands. Later lookups cope
// with that because member finds nothing in a non-object.
std::expected<Json, ConversationError> parse_extra(const db::ConversationRow& row) {
  auto parsed = common::json::parse(row.extra);
  if (!parsed) return std::unexpected(ConversationError::internal("Invalid extra JSON: " + parsed.error()));
  return std::move(*parsed);
}

std::optional<std::vector<std::string>> parse_string_array(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& element : *value) {
    // All or nothing: ["a", 1] gives nullopt, not ["a"]. An empty array gives an empty vector,
    // which a caller can tell apart from nullopt.
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

void normalize_cron_alias(const db::ConversationRow& row, const Json& extra,
                          std::optional<std::string>& cron_job_id) {
  // An id that is present wins over the alias, even when it is an empty string.
  if (cron_job_id) return;
  const Json* alias = member(extra, "cronJobId");
  if (alias == nullptr || !alias->is_string() || alias->get_ref<const std::string&>().empty()) return;
  common::log_event(*context_logger(), spdlog::level::debug,
                    "session_context: normalized legacy cronJobId alias", {{"conversation_id", row.id}});
  cron_job_id = alias->get<std::string>();
}

std::expected<void, ConversationError> reject_deprecated_runtime_kind(const db::ConversationRow& row,
                                                                      common::AgentType agent_type) {
  if (agent_type == common::AgentType::Acp || agent_type == common::AgentType::Mirbex) return {};
  common::log_event(*context_logger(), spdlog::level::debug,
                    "Rejected deprecated runtime conversation before session context build",
                    {{"conversation_id", row.id}, {"agent_type", common::record::to_string(agent_type)}});
  return std::unexpected(ConversationError::archived(row.id, kRetiredConversationReason));
}

void apply_team_seed_to_acp_config(const std::optional<ai_agent::TeamSessionBinding>& binding,
                                   ai_agent::AcpBuildExtra& extra) {
  if (!binding) return;
  if (absent_or_empty(extra.backend)) extra.backend = binding->backend;
  if (absent_or_empty(extra.session_mode)) extra.session_mode = binding->session_mode;
  if (absent_or_empty(extra.current_model_id)) extra.current_model_id = binding->current_model_id;
  if (!extra.team_mcp_stdio_config) extra.team_mcp_stdio_config = binding->team_mcp_stdio_config;
}

db::PersistedSessionState decode_persisted_session_state(db::PersistedSessionState stored) {
  if (stored.config_selections) {
    auto parsed = common::json::parse(*stored.config_selections);
    bool readable = parsed && parsed->is_object();
    if (readable) {
      // One value that is no string discards the whole set: {"a": "x", "b": 2} ends as nullopt,
      // while {} is kept.
      for (const auto& [key, value] : parsed->items()) readable = readable && value.is_string();
    }
    // to_text is evaluated only for a readable value, so a failed parse is not dereferenced.
    stored.config_selections = readable ? std::optional(common::json::to_text(*parsed)) : std::nullopt;
  }
  if (stored.context_usage) {
    auto parsed = common::json::parse(*stored.context_usage);
    // A valid record keeps its stored text unchanged, including members that the check ignores.
    if (!parsed || !is_usage_update(*parsed)) stored.context_usage.reset();
  }
  return stored;
}

ai_agent::MirbexSessionBuildContext build_mirbex_context(
    const db::ConversationRow& row, Json extra, std::optional<ai_agent::TeamSessionBinding> binding) {
  ai_agent::MirbexSessionBuildContext context;
  auto read = common::record::read_json<ai_agent::MirbexBuildExtra>(extra);
  if (read) {
    context.extra = std::move(*read);
  } else {
    common::log_event(*context_logger(), spdlog::level::warn,
                      "session_context: invalid mirbex extra; using defaults",
                      {{"conversation_id", row.id}, {"error", read.error().message}});
    // Unreadable settings do not stop the build here, unlike in build_acp_context, which answers
    // with bad_request.
    context.extra = ai_agent::default_mirbex_build_extra(extra);
  }
  if (!context.extra.user_id) context.extra.user_id = row.user_id;
  if (binding) {
    if (absent_or_empty(context.extra.backend)) context.extra.backend = binding->backend;
    if (absent_or_empty(context.extra.session_mode)) context.extra.session_mode = binding->session_mode;
    if (!context.extra.team_mcp_stdio_config)
      context.extra.team_mcp_stdio_config = binding->team_mcp_stdio_config;
  }
  // Moved last, since the lines above still read the binding.
  context.team_binding = std::move(binding);
  return context;
}

}  // namespace mirbex::conversation::context
