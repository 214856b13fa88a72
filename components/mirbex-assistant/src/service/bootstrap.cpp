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
#include "mirbex/common/id.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "service/definition_params.hpp"
#include "service/stored_assistants.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

AssistantError bootstrap_db_error(std::string_view what, const db::DbError& error) {
  return AssistantError::internal(fmt::format("{}: {}", what, error.to_string()));
}

// resolve_definition_identity over the tables read: the live definition of
// the origin, else the one of the key, else a new id for the key.
DefinitionIdentity identity_in(const detail::StoredAssistants& stored, std::string_view source,
                               std::string key, const std::string& source_ref) {
  const auto* found = stored.by_source_ref(source, source_ref);
  if (found == nullptr) found = stored.by_key(key);
  if (found != nullptr) return DefinitionIdentity{found->definition_id, found->assistant_key};
  return DefinitionIdentity{common::generate_prefixed_id("asstdef"), std::move(key)};
}

// A legacy `assistants` row is always a user's (or marketplace) assistant:
// built-ins never have one. One of a built-in's id, also one that an older
// version wrote beside the built-in's definition, keeps the id; the user
// definition made from it takes that definition's row over.
bool builtin_hidden_by_user_assistant(const detail::StoredAssistants& stored, std::string_view id) {
  if (stored.legacy_assistant(id) != nullptr) return true;
  if (stored.by_source_ref("builtin", id) != nullptr) return false;
  const auto* held = stored.by_key(id);
  return held != nullptr && held->source != "builtin";
}

}  // namespace

db::UpsertAssistantDefinitionParams builtin_definition_params(const BuiltinAssistant& builtin,
                                                              DefinitionIdentity identity,
                                                              const db::AssistantDefinitionRow* stored) {
  auto avatar = serialize_avatar("builtin", builtin.avatar);
  const bool has_rule = builtin.rule_file.has_value();
  return db::UpsertAssistantDefinitionParams{
      .definition_id = std::move(identity.definition_id),
      .assistant_key = std::move(identity.assistant_key),
      .source = "builtin",
      .owner_type = "system",
      .source_ref = builtin.id,
      .source_version = std::nullopt,
      .source_hash = std::nullopt,
      .name = builtin.name,
      .name_i18n = encode_str_map(builtin.name_i18n),
      .description = builtin.description,
      .description_i18n = encode_str_map(builtin.description_i18n),
      .avatar_type = std::move(avatar.type),
      .avatar_value = std::move(avatar.value),
      .agent_backend = builtin.preset_agent_type,
      .rule_resource_type = has_rule ? "builtin_asset" : "none",
      .rule_resource_ref = has_rule ? std::optional<std::string>(builtin.id) : std::nullopt,
      .rule_inline_content = std::nullopt,
      .recommended_prompts = encode_str_list(builtin.prompts),
      .recommended_prompts_i18n = encode_list_map(builtin.prompts_i18n),
      .default_model_mode = stored ? stored->default_model_mode : "auto",
      .default_model_value = stored ? stored->default_model_value : std::nullopt,
      .default_permission_mode = stored ? stored->default_permission_mode : "auto",
      .default_permission_value = stored ? stored->default_permission_value : std::nullopt,
      .default_skills_mode = "fixed",
      .default_skill_ids = encode_str_list(builtin.enabled_skills),
      .custom_skill_names = encode_str_list(builtin.custom_skill_names),
      .default_disabled_builtin_skill_ids = encode_str_list(builtin.disabled_builtin_skills),
      .default_mcps_mode = "auto",
      .default_mcp_ids = "[]",
  };
}

bool holds_builtin_definition(const db::AssistantDefinitionRow& stored, const BuiltinAssistant& builtin,
                              const DefinitionIdentity& identity) {
  // The model and permission defaults are the stored row's own: they never
  // differ.
  const auto avatar = serialize_avatar("builtin", builtin.avatar);
  const bool has_rule = builtin.rule_file.has_value();
  return stored.definition_id == identity.definition_id && stored.assistant_key == identity.assistant_key &&
         stored.source == "builtin" && stored.owner_type == "system" && stored.source_ref == builtin.id &&
         !stored.source_version && !stored.source_hash && stored.name == builtin.name &&
         is_encoding_of(stored.name_i18n, builtin.name_i18n) && stored.description == builtin.description &&
         is_encoding_of(stored.description_i18n, builtin.description_i18n) &&
         stored.avatar_type == avatar.type && stored.avatar_value == avatar.value &&
         stored.agent_backend == builtin.preset_agent_type &&
         stored.rule_resource_type == (has_rule ? "builtin_asset" : "none") &&
         (has_rule ? stored.rule_resource_ref == builtin.id : !stored.rule_resource_ref) &&
         !stored.rule_inline_content && is_encoding_of(stored.recommended_prompts, builtin.prompts) &&
         is_encoding_of(stored.recommended_prompts_i18n, builtin.prompts_i18n) &&
         stored.default_skills_mode == "fixed" &&
         is_encoding_of(stored.default_skill_ids, builtin.enabled_skills) &&
         is_encoding_of(stored.custom_skill_names, builtin.custom_skill_names) &&
         is_encoding_of(stored.default_disabled_builtin_skill_ids, builtin.disabled_builtin_skills) &&
         stored.default_mcps_mode == "auto" && stored.default_mcp_ids == "[]";
}

// The pass reads the tables once (one read transaction) and answers its
// look-ups from what it read while it writes nothing: a start on a folder in
// use makes one round trip to the database here and commits nothing. A step
// that writes drops what was read, and the next look-up reads it again, so
// that every step sees the writes of the steps before it.
AssistantAwaitable<> AssistantService::bootstrap_assistant_storage() {
  // First, while the tables are as the last process left them: a package
  // install cut short is judged by whether its new definition was written,
  // which the steps below could write from what it left.
  co_await undo_interrupted_replaces();
  std::optional<detail::StoredAssistants> stored;
  if (auto done = co_await materialize_builtin_definitions(stored); !done) co_return done;
  co_await retire_unshipped_builtin_definitions(stored);
  if (auto done = co_await sync_legacy_user_assistants_to_new_tables(stored); !done) co_return done;
  if (auto done = co_await sync_legacy_overrides_to_new_states(stored); !done) co_return done;
  if (auto done = co_await rebuild_legacy_mirror_from_new_tables(stored); !done) co_return done;
  co_await enforce_market_state();
  co_return AssistantResult<>();
}

AssistantAwaitable<const detail::StoredAssistants*> AssistantService::read_stored_assistants(
    std::optional<detail::StoredAssistants>& stored) {
  if (!stored) {
    auto tables = co_await db::read_stored_assistant_tables(pool_);
    if (!tables) co_return std::unexpected(bootstrap_db_error("read assistant tables", tables.error()));
    stored.emplace(std::move(*tables));
  }
  co_return &*stored;
}

AssistantAwaitable<> AssistantService::materialize_builtin_definitions(
    std::optional<detail::StoredAssistants>& stored) {
  auto read = co_await read_stored_assistants(stored);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const detail::StoredAssistants& tables = **read;
  std::set<std::string, std::less<>> hidden;
  // What differs from the stored rows, written together at the end.
  std::vector<db::UpsertAssistantDefinitionParams> changed;
  for (const auto* builtin : builtin_->all()) {
    // A user's own assistant of the same id is never taken over: the
    // built-in stays hidden on this data folder.
    if (builtin_hidden_by_user_assistant(tables, builtin->id)) {
      common::log_event(*logger(), spdlog::level::warn,
                        "a user assistant holds the id of a built-in assistant; the built-in stays hidden",
                        {{"assistant_id", builtin->id}});
      hidden.insert(builtin->id);
      continue;
    }
    auto identity = identity_in(tables, "builtin", builtin->id, builtin->id);
    const auto* s = tables.by_definition_id(identity.definition_id);
    // A definition already as it would be written stays untouched, so that a
    // start over unchanged data keeps the list in its order.
    if (s && holds_builtin_definition(*s, *builtin, identity)) continue;
    auto params = builtin_definition_params(*builtin, std::move(identity), s);
    changed.push_back(std::move(params));
  }
  if (!changed.empty()) {
    stored.reset();
    auto written = co_await definitions_->upsert_all(std::move(changed));
    if (!written) co_return std::unexpected(bootstrap_db_error("upsert builtin definition", written.error()));
  }
  std::lock_guard lock(hidden_mutex_);
  hidden_builtins_ = std::move(hidden);
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::sync_legacy_user_assistants_to_new_tables(
    std::optional<detail::StoredAssistants>& stored) {
  auto read = co_await read_stored_assistants(stored);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The rows as first read; each look-up sees the writes made for the rows
  // before it.
  auto rows = (*read)->legacy_assistants();
  bool wrote = false;
  for (auto& row : rows) {
    if (is_builtin(row.id) || is_retired_builtin_id(row.id)) continue;
    auto now = co_await read_stored_assistants(stored);
    if (!now) co_return std::unexpected(std::move(now.error()));
    auto identity = identity_in(**now, "user", row.id, row.id);
    const auto* existing = (*now)->by_definition_id(identity.definition_id);
    auto params = detail::user_definition_params(std::move(row), false, std::move(identity), existing);
    if (!params) co_return std::unexpected(std::move(params.error()));
    // A definition already as it would be written is not written again, and
    // keeps its place in the list.
    if (existing && *params == detail::params_of(*existing)) continue;
    auto written = co_await definitions_->upsert(std::move(*params));
    if (!written) {
      stored.reset();
      co_return std::unexpected(bootstrap_db_error("upsert user definition", written.error()));
    }
    // The next row's look-ups see this write in what was read: reading the
    // tables again for each row made a migration of many rows quadratic.
    stored->put_definition(std::move(*written));
    wrote = true;
  }
  // The steps after this one read the tables again.
  if (wrote) stored.reset();
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::sync_legacy_overrides_to_new_states(
    std::optional<detail::StoredAssistants>& stored) {
  auto read = co_await read_stored_assistants(stored);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const detail::StoredAssistants& tables = **read;
  // An overlay that already holds what its override says is left as it is;
  // the others are written together at the end.
  std::vector<db::UpsertAssistantOverlayParams> changed;
  for (const auto& row : tables.legacy_overrides()) {
    const auto* definition = tables.by_key(row.assistant_id);
    if (definition == nullptr) {
      common::log_event(*logger(), spdlog::level::warn,
                        "skip syncing assistant override without unified definition",
                        {{"assistant_id", row.assistant_id}});
      continue;
    }
    db::UpsertAssistantOverlayParams overlay{
        .definition_id = definition->definition_id,
        .enabled = row.enabled,
        .sort_order = row.sort_order,
        .agent_backend_override = row.preset_agent_type,
        .last_used_at = row.last_used_at,
    };
    if (const auto* held = tables.overlay(overlay.definition_id);
        held != nullptr && held->enabled == overlay.enabled && held->sort_order == overlay.sort_order &&
        held->agent_backend_override == overlay.agent_backend_override &&
        held->last_used_at == overlay.last_used_at)
      continue;
    changed.push_back(std::move(overlay));
  }
  if (changed.empty()) co_return AssistantResult<>();
  stored.reset();
  auto written = co_await overlays_->upsert_all(std::move(changed));
  if (!written) co_return std::unexpected(bootstrap_db_error("upsert assistant overlay", written.error()));
  co_return AssistantResult<>();
}

AssistantAwaitable<> AssistantService::rebuild_legacy_mirror_from_new_tables(
    std::optional<detail::StoredAssistants>& stored) {
  auto read = co_await read_stored_assistants(stored);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const detail::StoredAssistants& tables = **read;
  auto definitions = tables.live_by_update();
  std::vector<db::LegacyMirrorEntry> entries;
  entries.reserve(definitions.size());
  for (auto& definition : definitions) {
    std::optional<db::AssistantOverlayRow> overlay;
    if (const auto* held = tables.overlay(definition.definition_id); held != nullptr) overlay = *held;
    entries.push_back({std::move(definition), std::move(overlay)});
  }
  // Legacy rows already in line are left alone: nothing to write, no
  // transaction.
  if (db::legacy_mirrors_in_line(entries, tables.tables())) co_return AssistantResult<>();
  stored.reset();
  // One transaction that rewrites only the legacy rows out of line.
  auto mirrored = co_await db::rebuild_legacy_assistant_mirrors(pool_, std::move(entries));
  if (!mirrored) co_return std::unexpected(bootstrap_db_error("rebuild legacy mirror", mirrored.error()));
  co_return AssistantResult<>();
}

}  // namespace mirbex::assistant
