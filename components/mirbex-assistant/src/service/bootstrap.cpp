// The start-up pass that brings the assistant tables in line with the
// shipped built-ins and the legacy tables.

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "service/definition_params.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

AssistantError bootstrap_db_error(std::string_view what, const db::DbError& error) {
  return AssistantError::internal(fmt::format("{}: {}", what, error.to_string()));
}

}  // namespace

AssistantAwaitable<> AssistantService::bootstrap_assistant_storage() {
  if (auto done = co_await materialize_builtin_definitions(); !done) co_return done;
  co_await retire_unshipped_builtin_definitions();
  if (auto done = co_await sync_legacy_user_assistants_to_new_tables(); !done) co_return done;
  if (auto done = co_await sync_legacy_overrides_to_new_states(); !done) co_return done;
  if (auto done = co_await rebuild_legacy_mirror_from_new_tables(); !done) co_return done;
  co_await enforce_market_state();
  co_return AssistantResult<>();
}

// A legacy `assistants` row is always a user's (or marketplace) assistant:
// built-ins never have one. One of a built-in's id, also one that an older
// version wrote beside the built-in's definition, keeps the id; the user
// definition made from it takes that definition's row over.
AssistantAwaitable<bool> AssistantService::builtin_hidden_by_user_assistant(std::string id) {
  auto legacy = co_await legacy_assistants_->get(id);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  if (*legacy) co_return true;
  auto own = co_await definitions_->get_by_source_ref("builtin", id);
  if (!own)
    co_return std::unexpected(bootstrap_db_error("get assistant definition by source_ref", own.error()));
  if (*own) co_return false;
  auto held = co_await definitions_->get_by_key(id);
  if (!held) co_return std::unexpected(bootstrap_db_error("get assistant definition by key", held.error()));
  co_return *held && (*held)->source != "builtin";
}

AssistantAwaitable<> AssistantService::materialize_builtin_definitions() {
  std::set<std::string, std::less<>> hidden;
  // What differs from the stored rows, written together at the end.
  std::vector<db::UpsertAssistantDefinitionParams> changed;
  for (const auto* builtin : builtin_->all()) {
    // A user's own assistant of the same id is never taken over: the
    // built-in stays hidden on this data folder.
    auto user_holds = co_await builtin_hidden_by_user_assistant(builtin->id);
    if (!user_holds) co_return std::unexpected(std::move(user_holds.error()));
    if (*user_holds) {
      common::log_event(*logger(), spdlog::level::warn,
                        "a user assistant holds the id of a built-in assistant; the built-in stays hidden",
                        {{"assistant_id", builtin->id}});
      hidden.insert(builtin->id);
      continue;
    }
    auto prompts = encode_str_list(builtin->prompts);
    auto prompts_i18n = encode_list_map(builtin->prompts_i18n);
    auto name_i18n = encode_str_map(builtin->name_i18n);
    auto description_i18n = encode_str_map(builtin->description_i18n);
    auto avatar = serialize_avatar("builtin", builtin->avatar);

    auto identity = co_await resolve_definition_identity("builtin", builtin->id, builtin->id);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    auto stored = co_await stored_definition(identity->definition_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const auto* s = stored->has_value() ? &**stored : nullptr;
    const bool has_rule = builtin->rule_file.has_value();
    db::UpsertAssistantDefinitionParams params{
        .definition_id = std::move(identity->definition_id),
        .assistant_key = std::move(identity->assistant_key),
        .source = "builtin",
        .owner_type = "system",
        .source_ref = builtin->id,
        .source_version = std::nullopt,
        .source_hash = std::nullopt,
        .name = builtin->name,
        .name_i18n = std::move(name_i18n),
        .description = builtin->description,
        .description_i18n = std::move(description_i18n),
        .avatar_type = std::move(avatar.type),
        .avatar_value = std::move(avatar.value),
        .agent_backend = builtin->preset_agent_type,
        .rule_resource_type = has_rule ? "builtin_asset" : "none",
        .rule_resource_ref = has_rule ? std::optional<std::string>(builtin->id) : std::nullopt,
        .rule_inline_content = std::nullopt,
        .recommended_prompts = std::move(prompts),
        .recommended_prompts_i18n = std::move(prompts_i18n),
        .default_model_mode = s ? s->default_model_mode : "auto",
        .default_model_value = s ? s->default_model_value : std::nullopt,
        .default_permission_mode = s ? s->default_permission_mode : "auto",
        .default_permission_value = s ? s->default_permission_value : std::nullopt,
        .default_skills_mode = "fixed",
        .default_skill_ids = encode_str_list(builtin->enabled_skills),
        .custom_skill_names = encode_str_list(builtin->custom_skill_names),
        .default_disabled_builtin_skill_ids = encode_str_list(builtin->disabled_builtin_skills),
        .default_mcps_mode = "auto",
        .default_mcp_ids = "[]",
    };
    // A definition already as it would be written stays untouched, so that a
    // start over unchanged data keeps the list in its order.
    if (s && params == detail::params_of(*s)) continue;
    changed.push_back(std::move(params));
  }
  auto written = co_await definitions_->upsert_all(std::move(changed));
  if (!written) co_return std::unexpected(bootstrap_db_error("upsert builtin definition", written.error()));
  std::lock_guard lock(hidden_mutex_);
  hidden_builtins_ = std::move(hidden);
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::sync_legacy_user_assistants_to_new_tables() {
  auto rows = co_await legacy_assistants_->list();
  if (!rows) co_return std::unexpected(AssistantError::from_db(rows.error()));
  for (auto& row : *rows) {
    if (is_builtin(row.id) || is_retired_builtin_id(row.id)) continue;
    if (auto done = co_await upsert_user_definition(std::move(row), false, true); !done) co_return done;
  }
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::sync_legacy_overrides_to_new_states() {
  auto overrides = co_await legacy_overrides_->get_all();
  if (!overrides) co_return std::unexpected(AssistantError::from_db(overrides.error()));
  auto stored = co_await overlays_->list();
  if (!stored) co_return std::unexpected(bootstrap_db_error("list assistant overlays", stored.error()));
  std::unordered_map<std::string, db::AssistantOverlayRow> by_definition;
  for (auto& overlay : *stored) {
    std::string id = overlay.definition_id;
    by_definition.insert_or_assign(std::move(id), std::move(overlay));
  }
  // An overlay that already holds what its override says is left as it is;
  // the others are written together at the end.
  std::vector<db::UpsertAssistantOverlayParams> changed;
  for (auto& row : *overrides) {
    auto definition = co_await definitions_->get_by_key(row.assistant_id);
    if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
    if (!*definition) {
      common::log_event(*logger(), spdlog::level::warn,
                        "skip syncing assistant override without unified definition",
                        {{"assistant_id", row.assistant_id}});
      continue;
    }
    db::UpsertAssistantOverlayParams overlay{
        .definition_id = (*definition)->definition_id,
        .enabled = row.enabled,
        .sort_order = row.sort_order,
        .agent_backend_override = std::move(row.preset_agent_type),
        .last_used_at = row.last_used_at,
    };
    if (const auto it = by_definition.find(overlay.definition_id);
        it != by_definition.end() && it->second.enabled == overlay.enabled &&
        it->second.sort_order == overlay.sort_order &&
        it->second.agent_backend_override == overlay.agent_backend_override &&
        it->second.last_used_at == overlay.last_used_at)
      continue;
    changed.push_back(std::move(overlay));
  }
  auto written = co_await overlays_->upsert_all(std::move(changed));
  if (!written) co_return std::unexpected(bootstrap_db_error("upsert assistant overlay", written.error()));
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::rebuild_legacy_mirror_from_new_tables() {
  auto overlays = co_await overlays_->list();
  if (!overlays) co_return std::unexpected(bootstrap_db_error("list assistant overlays", overlays.error()));
  std::unordered_map<std::string, db::AssistantOverlayRow> by_definition;
  for (auto& overlay : *overlays) {
    std::string id = overlay.definition_id;
    by_definition.insert_or_assign(std::move(id), std::move(overlay));
  }
  auto definitions = co_await definitions_->list();
  if (!definitions)
    co_return std::unexpected(bootstrap_db_error("list assistant definitions", definitions.error()));
  std::vector<db::LegacyMirrorEntry> entries;
  entries.reserve(definitions->size());
  for (auto& definition : *definitions) {
    std::optional<db::AssistantOverlayRow> overlay;
    if (const auto it = by_definition.find(definition.definition_id); it != by_definition.end())
      overlay = it->second;
    entries.push_back({std::move(definition), std::move(overlay)});
  }
  // One transaction that rewrites only the legacy rows out of line.
  auto mirrored = co_await db::rebuild_legacy_assistant_mirrors(pool_, std::move(entries));
  if (!mirrored) co_return std::unexpected(bootstrap_db_error("rebuild legacy mirror", mirrored.error()));
  co_return AssistantResult<>();
}

}  // namespace mirbex::assistant
