// Definitions: their identity, the definition of a legacy user row, the
// detail overrides and defaults, and the remembered last choices.

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "service/definition_params.hpp"

namespace mirbex::assistant {

namespace {

// Puts the failed step before the database error text, so a failed read gives "get assistant
// overlay: " and then the reason. Repository failures in the definition code go through here and
// come back as internal errors, while a bad mode in a request comes back as a bad request.
AssistantError internal_db(std::string_view what, const db::DbError& error) {
  return AssistantError::internal(fmt::format("{}: {}", what, error.to_string()));
}

// What a defaults request does to one remembered choice of a scalar.
AssistantResult<> sync_scalar_choice(
    std::optional<std::string>& choice,
    const std::optional<api_types::assistant::AssistantDefaultScalarRequest>& request,
    const std::optional<std::string>& previous_mode, std::string_view path) {
  // A section missing from the request leaves the remembered choice exactly as it was, which is
  // different from a section that sends "auto".
  if (!request) return {};
  if (request->mode == "fixed") {
    // A fixed default becomes the remembered choice itself. A missing or blank value under "fixed"
    // has nothing to remember, so it clears the choice instead of storing a blank.
    if (request->value && !common::is_blank(*request->value)) {
      choice = request->value;
    } else {
      choice.reset();
    }
  } else if (request->mode == "auto") {
    // Only the step from "fixed" to "auto" forgets the choice, because under "fixed" it held the
    // preset value. With the remembered value "m1", a previous mode of "fixed" clears it, while
    // "auto" keeps "m1". A definition with no previous state has no mode, which never equals
    // "fixed", so the value stays then too.
    if (previous_mode == "fixed") choice.reset();
  } else {
    // Any other mode is refused with the choice untouched; `path` names the section of the request
    // in the message, such as "defaults.model".
    return std::unexpected(AssistantError::bad_request(
        fmt::format("{}.mode must be 'auto' or 'fixed', got '{}'", path, request->mode)));
  }
  return {};
}

}  // namespace

namespace detail {

// Takes the row by value and moves each column across, so a caller that still needs its row passes
// a copy. The write covers the whole row: a member left out of this list would take its initial
// value and replace what is stored. The designated initializers have to follow the declaration
// order of the params struct.
db::UpsertAssistantDefinitionParams params_of(db::AssistantDefinitionRow row) {
  return db::UpsertAssistantDefinitionParams{
      .definition_id = std::move(row.definition_id),
      .assistant_key = std::move(row.assistant_key),
      .source = std::move(row.source),
      .owner_type = std::move(row.owner_type),
      .source_ref = std::move(row.source_ref),
      .source_version = std::move(row.source_version),
      .source_hash = std::move(row.source_hash),
      .name = std::move(row.name),
      .name_i18n = std::move(row.name_i18n),
      .description = std::move(row.description),
      .description_i18n = std::move(row.description_i18n),
      .avatar_type = std::move(row.avatar_type),
      .avatar_value = std::move(row.avatar_value),
      .agent_backend = std::move(row.agent_backend),
      .rule_resource_type = std::move(row.rule_resource_type),
      .rule_resource_ref = std::move(row.rule_resource_ref),
      .rule_inline_content = std::move(row.rule_inline_content),
      .recommended_prompts = std::move(row.recommended_prompts),
      .recommended_prompts_i18n = std::move(row.recommended_prompts_i18n),
      .default_model_mode = std::move(row.default_model_mode),
      .default_model_value = std::move(row.default_model_value),
      .default_permission_mode = std::move(row.default_permission_mode),
      .default_permission_value = std::move(row.default_permission_value),
      .default_skills_mode = std::move(row.default_skills_mode),
      .default_skill_ids = std::move(row.default_skill_ids),
      .custom_skill_names = std::move(row.custom_skill_names),
      .default_disabled_builtin_skill_ids = std::move(row.default_disabled_builtin_skill_ids),
      .default_mcps_mode = std::move(row.default_mcps_mode),
      .default_mcp_ids = std::move(row.default_mcp_ids),
  };
}

AssistantResult<db::UpsertAssistantDefinitionParams> user_definition_params(
    db::AssistantRow row, bool skills_edited, DefinitionIdentity identity,
    const db::AssistantDefinitionRow* existing) {
  // The four JSON lists are normalized before anything is moved out of the row, and the first that
  // fails ends the call with its error. The normalized text is what gets compared with the stored
  // lists and written below.
  auto prompts = normalize_json_array_string(row.prompts);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  auto skills = normalize_json_array_string(row.enabled_skills);
  if (!skills) return std::unexpected(std::move(skills.error()));
  auto custom = normalize_json_array_string(row.custom_skill_names);
  if (!custom) return std::unexpected(std::move(custom.error()));
  auto disabled = normalize_json_array_string(row.disabled_builtin_skills);
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  auto avatar = serialize_avatar("user", row.avatar);

  // A definition without a stored predecessor starts with "fixed" skills, so that the lists of the
  // row are its defaults; model, permission and MCPs start as "auto".
  std::string skills_mode = "fixed";
  if (existing) {
    // All three lists have to match. A difference in just one of them, such as a newly disabled
    // builtin skill, counts as a change of the skill choice.
    const bool same_lists = same_json_list(existing->default_skill_ids, *skills) &&
                            same_json_list(existing->custom_skill_names, *custom) &&
                            same_json_list(existing->default_disabled_builtin_skill_ids, *disabled);
    // The stored mode survives unless an edit really changed a list. Say the stored mode is "auto"
    // with skills ["a"]: an edit that sends ["a"] again keeps "auto", an edit to ["a","b"] gives
    // "fixed", and a difference found without `skills_edited` keeps "auto" as well.
    if (!skills_edited || same_lists) skills_mode = existing->default_skills_mode;
  }
  const auto* e = existing;
  // The row's id is copied, not moved, since it fills both `source_ref` and `rule_resource_ref`.
  // The values kept from `existing` are copied too, as it belongs to the caller. Without it, the
  // modes fall back to "auto", the values to none and the MCP list to "[]".
  return db::UpsertAssistantDefinitionParams{
      .definition_id = std::move(identity.definition_id),
      .assistant_key = std::move(identity.assistant_key),
      .source = "user",
      .owner_type = "user",
      .source_ref = row.id,
      .source_version = std::nullopt,
      .source_hash = std::nullopt,
      .name = std::move(row.name),
      .name_i18n = "{}",
      .description = std::move(row.description),
      .description_i18n = "{}",
      .avatar_type = std::move(avatar.type),
      .avatar_value = std::move(avatar.value),
      .agent_backend = std::move(row.preset_agent_type),
      .rule_resource_type = "user_file",
      .rule_resource_ref = row.id,
      .rule_inline_content = std::nullopt,
      .recommended_prompts = std::move(*prompts),
      .recommended_prompts_i18n = "{}",
      .default_model_mode = e ? e->default_model_mode : "auto",
      .default_model_value = e ? e->default_model_value : std::nullopt,
      .default_permission_mode = e ? e->default_permission_mode : "auto",
      .default_permission_value = e ? e->default_permission_value : std::nullopt,
      .default_skills_mode = std::move(skills_mode),
      .default_skill_ids = std::move(*skills),
      .custom_skill_names = std::move(*custom),
      .default_disabled_builtin_skill_ids = std::move(*disabled),
      .default_mcps_mode = e ? e->default_mcps_mode : "auto",
      .default_mcp_ids = e ? e->default_mcp_ids : "[]",
  };
}

}  // namespace detail

// Looks for a stored definition first by its source reference, then by its key, and makes a new id
// only when both find nothing. This order lets repeated writes of one source reach the same
// definition. Nothing is stored here: a new identity exists only once the caller upserts it.
AssistantAwaitable<DefinitionIdentity> AssistantService::resolve_definition_identity(
    std::string source, std::string key, std::optional<std::string> source_ref) {
  if (source_ref) {
    auto found = co_await definitions_->get_by_source_ref(std::move(source), *source_ref);
    if (!found)
      co_return std::unexpected(internal_db("get assistant definition by source_ref", found.error()));
    // The stored key is returned, not the `key` argument, so a definition found by its reference
    // keeps its key even when the caller passes another.
    if (*found) co_return DefinitionIdentity{(*found)->definition_id, (*found)->assistant_key};
  }
  // Reached without a reference or when it matched nothing. The source plays no part in this
  // lookup, so a definition of another source with the same key is taken over. `key` is not moved
  // yet, as a new identity still needs it.
  auto by_key = co_await definitions_->get_by_key(key);
  if (!by_key) co_return std::unexpected(internal_db("get assistant definition by key", by_key.error()));
  if (*by_key) co_return DefinitionIdentity{(*by_key)->definition_id, (*by_key)->assistant_key};
  co_return DefinitionIdentity{common::generate_prefixed_id("asstdef"), std::move(key)};
}

// Keeps two outcomes apart: the outer result fails when the database does, while an empty optional
// inside a good result means that no such definition is stored.
AssistantAwaitable<std::optional<db::AssistantDefinitionRow>> AssistantService::stored_definition(
    std::string definition_id) {
  auto found = co_await definitions_->get_by_definition_id(std::move(definition_id));
  if (!found) co_return std::unexpected(internal_db("get assistant definition", found.error()));
  co_return std::move(*found);
}

AssistantAwaitable<> AssistantService::upsert_definition_from_legacy_user_row(db::AssistantRow row,
                                                                              bool skills_edited) {
  // The legacy id serves as both key and source reference, so either lookup can find the
  // definition. This has to run before the row is moved away below.
  auto identity = co_await resolve_definition_identity("user", row.id, row.id);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto existing = co_await stored_definition(identity->definition_id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  // The pointer leads into the local `existing`, which outlives this plain, non-suspending call;
  // the params hold copies of what they take from it. It is null when nothing is stored, which
  // selects the starting defaults.
  auto params = detail::user_definition_params(std::move(row), skills_edited, std::move(*identity),
                                               existing->has_value() ? &**existing : nullptr);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto written = co_await definitions_->upsert(std::move(*params));
  if (!written) co_return std::unexpected(internal_db("upsert user definition", written.error()));
  co_return AssistantResult<>();
}

// Reads the definition, changes the row in memory, writes it back whole and then rebuilds the
// legacy mirror from the result. Fields without an override go back as they were read.
AssistantAwaitable<> AssistantService::apply_detail_overrides(SerializedDetailOverrides overrides,
                                                              std::string assistant_key,
                                                              bool agent_type_changed) {
  // A changed agent type needs a write even without overrides, because it resets the model and
  // permission defaults.
  if (overrides.empty() && !agent_type_changed) co_return AssistantResult<>();
  auto found = co_await definitions_->get_by_key(std::move(assistant_key));
  if (!found) co_return std::unexpected(internal_db("get assistant definition", found.error()));
  // No definition under this key counts as success, with nothing written and no mirror rebuilt.
  if (!*found) co_return AssistantResult<>();
  db::AssistantDefinitionRow row = std::move(**found);
  // The reset has to come before the overrides, so that values sent along with the new agent type
  // win. A change of type with a model override of "fixed" and "m1" ends with that model, while
  // the permission goes back to "auto" with no value. Skills and MCP defaults are not reset.
  if (agent_type_changed) {
    row.default_model_mode = "auto";
    row.default_model_value.reset();
    row.default_permission_mode = "auto";
    row.default_permission_value.reset();
  }
  if (overrides.recommended_prompts) row.recommended_prompts = std::move(*overrides.recommended_prompts);
  if (overrides.default_model_mode) row.default_model_mode = std::move(*overrides.default_model_mode);
  if (overrides.default_model_value) row.default_model_value = std::move(*overrides.default_model_value);
  if (overrides.default_permission_mode)
    row.default_permission_mode = std::move(*overrides.default_permission_mode);
  if (overrides.default_permission_value)
    row.default_permission_value = std::move(*overrides.default_permission_value);
  if (overrides.default_skills_mode) row.default_skills_mode = std::move(*overrides.default_skills_mode);
  if (overrides.default_skill_ids) row.default_skill_ids = std::move(*overrides.default_skill_ids);
  if (overrides.default_mcps_mode) row.default_mcps_mode = std::move(*overrides.default_mcps_mode);
  if (overrides.default_mcp_ids) row.default_mcp_ids = std::move(*overrides.default_mcp_ids);
  auto params = detail::params_of(std::move(row));
  auto written = co_await definitions_->upsert(std::move(params));
  if (!written)
    co_return std::unexpected(internal_db("upsert patched assistant definition", written.error()));
  // The overlay is looked up by the id of the row the upsert returned, and that same row feeds the
  // mirror. The definition therefore has to be written first.
  auto overlay = co_await overlays_->get(written->definition_id);
  if (!overlay) co_return std::unexpected(internal_db("get assistant overlay", overlay.error()));
  auto mirrored =
      co_await db::rebuild_legacy_assistant_mirror(pool_, std::move(*written), std::move(*overlay));
  if (!mirrored) co_return std::unexpected(internal_db("rebuild legacy mirror", mirrored.error()));
  co_return AssistantResult<>();
}

// Brings the remembered last choices in line with new defaults. It loads the stored choices into
// locals, lets each section of the request change its own part, and then writes or removes the
// preference row. `previous` is the definition before the change; its modes decide whether a move
// to "auto" clears anything.
AssistantAwaitable<> AssistantService::sync_preferences_from_defaults_request(
    db::AssistantDefinitionRow definition, std::optional<db::AssistantDefinitionRow> previous,
    std::optional<api_types::assistant::AssistantDefaultsRequest> defaults) {
  if (!defaults) co_return AssistantResult<>();
  auto stored = co_await preferences_->get(definition.definition_id);
  if (!stored) co_return std::unexpected(internal_db("get assistant preference", stored.error()));
  std::optional<std::string> model, permission;
  StrList skills, disabled, mcps;
  // The locals start from the stored row, so sections missing from the request are written back
  // unchanged. Without a row they start empty. A list that can't be decoded ends the call before
  // anything is written.
  if (*stored) {
    model = (*stored)->last_model_id;
    permission = (*stored)->last_permission_value;
    auto s = decode_str_list((*stored)->last_skill_ids);
    if (!s) co_return std::unexpected(std::move(s.error()));
    auto d = decode_str_list((*stored)->last_disabled_builtin_skill_ids);
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto m = decode_str_list((*stored)->last_mcp_ids);
    if (!m) co_return std::unexpected(std::move(m.error()));
    skills = std::move(*s);
    disabled = std::move(*d);
    mcps = std::move(*m);
  }
  // These stay empty when there is no previous definition, and then no "auto" request clears a
  // choice.
  std::optional<std::string> model_mode, permission_mode, skills_mode, mcps_mode;
  if (previous) {
    model_mode = previous->default_model_mode;
    permission_mode = previous->default_permission_mode;
    skills_mode = previous->default_skills_mode;
    mcps_mode = previous->default_mcps_mode;
  }
  // Errors in this and the following sections return before the write at the end, so a request
  // with a good model and a bad MCP mode changes nothing in the store.
  if (auto done = sync_scalar_choice(model, defaults->model, model_mode, "defaults.model"); !done)
    co_return std::unexpected(std::move(done.error()));
  if (auto done =
          sync_scalar_choice(permission, defaults->permission, permission_mode, "defaults.permission");
      !done)
    co_return std::unexpected(std::move(done.error()));
  if (const auto& request = defaults->skills) {
    if (request->mode == "fixed") {
      skills = request->value;
      // A fixed skill list replaces the whole skill choice, so disabled builtin skills remembered
      // from earlier go with it.
      disabled.clear();
    } else if (request->mode == "auto") {
      // Both lists belong to one choice and are cleared together, by the same "fixed" to "auto"
      // rule as the scalars.
      if (skills_mode == "fixed") {
        skills.clear();
        disabled.clear();
      }
    } else {
      co_return std::unexpected(AssistantError::bad_request(
          fmt::format("defaults.skills.mode must be 'auto' or 'fixed', got '{}'", request->mode)));
    }
  }
  if (const auto& request = defaults->mcps) {
    if (request->mode == "fixed") {
      mcps = request->value;
    } else if (request->mode == "auto") {
      if (mcps_mode == "fixed") mcps.clear();
    } else {
      co_return std::unexpected(AssistantError::bad_request(
          fmt::format("defaults.mcps.mode must be 'auto' or 'fixed', got '{}'", request->mode)));
    }
  }
  // An empty set of choices is stored as no row at all. If only the model "m1" was remembered and
  // its mode goes from "fixed" to "auto", the row is removed; had skills ["a"] been remembered
  // too, it would be written again without the model. With no row stored there is nothing to
  // remove.
  if (!model && !permission && skills.empty() && disabled.empty() && mcps.empty()) {
    if (*stored) {
      auto removed = co_await preferences_->remove(definition.definition_id);
      if (!removed) co_return std::unexpected(internal_db("delete assistant preference", removed.error()));
    }
    co_return AssistantResult<>();
  }
  db::UpsertAssistantPreferenceParams preference{
      .definition_id = definition.definition_id,
      .last_model_id = std::move(model),
      .last_permission_value = std::move(permission),
      .last_skill_ids = encode_str_list(skills),
      .last_disabled_builtin_skill_ids = encode_str_list(disabled),
      .last_mcp_ids = encode_str_list(mcps),
  };
  auto written = co_await preferences_->upsert(std::move(preference));
  if (!written) co_return std::unexpected(internal_db("upsert assistant preference", written.error()));
  co_return AssistantResult<>();
}

// Supplies an agent type from the configured providers. One enabled provider is enough, and which
// one it is makes no difference to the result.
AssistantAwaitable<std::string> AssistantService::resolve_default_agent_type() {
  auto providers = co_await providers_->list();
  if (!providers) co_return std::unexpected(internal_db("failed to list providers", providers.error()));
  for (const auto& provider : *providers) {
    if (provider.enabled) co_return std::string("mirbex");
  }
  // An empty list and a list of only disabled providers both end here, as a bad request that the
  // caller can cure.
  co_return std::unexpected(
      AssistantError::bad_request("Cannot create assistant: no providers configured. Add a provider before "
                                  "creating an assistant, or pass an "
                                  "explicit `preset_agent_type` in the request body."));
}

}  // namespace mirbex::assistant
