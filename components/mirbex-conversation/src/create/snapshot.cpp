/*
 * Resolves an assistant's definition, state overlay, remembered preferences and rule text into one
 * AssistantSnapshot, and carries that snapshot onward. For each setting a request override wins,
 * and otherwise the definition's mode picks between fixed and remembered values. The finished
 * snapshot can be written into the extra, turned into a database input, or used to update the
 * preferences that the next resolution reads. Missing repositories and unknown assistants are not
 * errors here, while failed store calls are.
 */
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/assistant.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/extension/assistant_rule_dispatcher.hpp"

namespace mirbex::conversation::create {

namespace {

using Strings = std::vector<std::string>;

// Writes the text form that parse_json_string_list reads back; the preference lists make this
// round trip between two conversations.
std::string list_text(const Strings& list) { return common::record::write_text(list); }

// A preset rules text of the extra: "preset_context", else "preset_rules",
// each only when a string with a non-blank character; used untrimmed.
std::optional<std::string> preset_rules_text(const Json& extra) {
  if (!extra.is_object()) return std::nullopt;
  for (const char* key : {"preset_context", "preset_rules"}) {
    const auto it = extra.find(key);
    if (it == extra.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!common::trim_white_space(text).empty()) return text;
  }
  return std::nullopt;
}

// One list of the snapshot: the override, else the definition's list in
// "fixed" mode, else the remembered one, else empty.
std::expected<Strings, ConversationError> resolve_list(const std::optional<Strings>& override_value,
                                                       const std::string& mode, const std::string& fixed_text,
                                                       const char* fixed_field,
                                                       const std::optional<std::string>& remembered_text,
                                                       bool has_preferences, const char* remembered_field) {
  // A set but empty override counts, so a request can clear a list that the definition would fill.
  if (override_value) return *override_value;
  if (mode == "fixed") return parse_json_string_list(fixed_text, fixed_field);
  // Any mode other than "fixed" gets here, not just "auto". resolve_value differs: there an
  // unknown mode gives no value.
  if (has_preferences) return parse_json_string_list(remembered_text, remembered_field);
  return Strings{};
}

// One value of the snapshot: the override, else the remembered one in
// "auto" mode, else the definition's in "fixed" mode, else none.
std::optional<std::string> resolve_value(const std::optional<std::string>& override_value,
                                         const std::string& mode,
                                         const std::optional<std::string>& remembered,
                                         const std::optional<std::string>& fixed) {
  if (override_value) return override_value;
  // No fallback to the definition: in "auto" mode with nothing remembered the result is none, even
  // if a fixed value exists.
  if (mode == "auto") return remembered;
  if (mode == "fixed") return fixed;
  return std::nullopt;
}

}  // namespace

AssistantConversationOverrides overrides_from_request(
    const std::optional<api_types::conversation::AssistantConversationRequest>& assistant) {
  if (!assistant || !assistant->conversation_overrides) return {};
  return *assistant->conversation_overrides;
}

// Missing or blank text is an empty list, not an error. Text that cannot be read is an internal
// error that names the field, since it comes from stored data and not from the request.
std::expected<Strings, ConversationError> parse_json_string_list(const std::optional<std::string>& text,
                                                                 std::string_view field) {
  if (!text || common::trim_white_space(*text).empty()) return Strings{};
  auto list = common::record::read_text<Strings>(*text);
  if (!list) {
    return std::unexpected(ConversationError::internal("failed to parse assistant field " +
                                                       std::string(field) + ": " + list.error().message));
  }
  return std::move(*list);
}

// Keeps first as it is and appends what is new from second: b, a with a, c, c gives b, a, c.
// Repeats inside first are not removed. The search is linear for each item, which suits short
// lists.
Strings union_preserving_order(const Strings& first, Strings second) {
  Strings out = first;
  for (auto& item : second) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

// Flattens the snapshot into the database input. The definition id and the assistant's key are
// separate fields, the key being the snapshot's assistant_id, and the three lists are stored as
// text through list_text.
db::AssistantSnapshotInput snapshot_input(std::string conversation_id, const AssistantSnapshot& s) {
  db::AssistantSnapshotInput in;
  in.conversation_id = std::move(conversation_id);
  in.assistant_definition_id = s.assistant_definition_id;
  in.assistant_key = s.assistant_id;
  in.assistant_source = s.assistant_source;
  in.assistant_name = s.name;
  in.assistant_avatar_type = s.avatar_type;
  in.assistant_avatar_value = s.avatar;
  in.agent_backend = s.agent_backend;
  in.rules_content = s.rules.content;
  in.default_model_mode = s.default_modes.model;
  in.resolved_model_id = s.resolved_defaults.model;
  in.default_permission_mode = s.default_modes.permission;
  in.resolved_permission_value = s.resolved_defaults.permission;
  in.default_skills_mode = s.default_modes.skills;
  in.resolved_skill_ids = list_text(s.resolved_defaults.skill_ids);
  in.resolved_disabled_builtin_skill_ids = list_text(s.resolved_defaults.disabled_builtin_skill_ids);
  in.default_mcps_mode = s.default_modes.mcps;
  in.resolved_mcp_ids = list_text(s.resolved_defaults.mcp_ids);
  return in;
}

// Success means the assistant may be used. That includes a missing install repository and an
// assistant with no install row. A failed lookup is returned as an error, so it does not count as
// permission.
boost::asio::awaitable<std::expected<void, ConversationError>> refuse_revoked_assistant(
    const ConversationService& service, std::string assistant_id) {
  const auto repo = service.market_install_repo();
  if (!repo) co_return std::expected<void, ConversationError>{};
  auto install = co_await repo->get_install_by_assistant_key(assistant_id);
  if (!install) {
    co_return std::unexpected(
        ConversationError::store_failed("marketplace install lookup failed: ", install.error()));
  }
  const std::optional<db::MarketInstallRow>& row = *install;
  if (!row) co_return std::expected<void, ConversationError>{};
  // Tested before pending_update, so an install that is both revoked and pending is reported as
  // revoked.
  if (row->status == "revoked") {
    co_return std::unexpected(ConversationError::assistant_revoked(std::move(assistant_id)));
  }
  if (row->pending_update) {
    co_return std::unexpected(ConversationError::unprocessable(
        "This marketplace assistant is not installed whole; install it again there, or remove it"));
  }
  co_return std::expected<void, ConversationError>{};
}

boost::asio::awaitable<std::expected<std::optional<AssistantSnapshot>, ConversationError>>
resolve_assistant_snapshot(const ConversationService& service, std::string assistant_id,
                           std::optional<std::string> locale, AssistantConversationOverrides overrides,
                           const Json& extra) {
  using Result = std::expected<std::optional<AssistantSnapshot>, ConversationError>;
  const auto definitions = service.assistant_definition_repo();
  const auto overlays = service.assistant_state_repo();
  const auto preferences = service.assistant_preference_repo();
  // All three repositories are needed; without one the result is an empty optional, the same
  // answer as for an unknown assistant, and callers must handle it apart from an error.
  if (!definitions || !overlays || !preferences) co_return Result{std::nullopt};

  auto found = co_await definitions->get_by_key(assistant_id);
  if (!found) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant definition lookup failed: ", found.error()));
  }
  std::optional<db::AssistantDefinitionRow>& found_row = *found;
  if (!found_row) co_return Result{std::nullopt};
  const db::AssistantDefinitionRow definition = std::move(*found_row);

  // Overlay and preferences are keyed by the definition's id, not by the assistant_id used to find
  // the definition. Either row may be absent.
  auto overlay = co_await overlays->get(definition.definition_id);
  if (!overlay) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant state lookup failed: ", overlay.error()));
  }
  auto preference = co_await preferences->get(definition.definition_id);
  if (!preference) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant preference lookup failed: ", preference.error()));
  }
  const auto& pref = *preference;
  const bool has_pref = pref.has_value();
  // For columns that are optional themselves: none means no preference row or no value in it.
  const auto remembered = [&](std::optional<std::string> db::AssistantPreferenceRow::*field) {
    return has_pref ? (*pref).*field : std::nullopt;
  };
  // List columns are plain strings, so none here can only mean that there is no preference row.
  const auto remembered_list = [&](std::string db::AssistantPreferenceRow::*field) {
    return has_pref ? std::optional<std::string>((*pref).*field) : std::nullopt;
  };

  AssistantSnapshot snapshot;
  auto& resolved = snapshot.resolved_defaults;
  auto skills = resolve_list(
      overrides.skill_ids, definition.default_skills_mode, definition.default_skill_ids, "default_skill_ids",
      remembered_list(&db::AssistantPreferenceRow::last_skill_ids), has_pref, "last_skill_ids");
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  // Shares default_skills_mode with the skills above: both lists come from the definition or both
  // from the preferences, unless one is overridden.
  auto disabled =
      resolve_list(overrides.disabled_builtin_skill_ids, definition.default_skills_mode,
                   definition.default_disabled_builtin_skill_ids, "default_disabled_builtin_skill_ids",
                   remembered_list(&db::AssistantPreferenceRow::last_disabled_builtin_skill_ids), has_pref,
                   "last_disabled_builtin_skill_ids");
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  auto mcps = resolve_list(overrides.mcp_ids, definition.default_mcps_mode, definition.default_mcp_ids,
                           "default_mcp_ids", remembered_list(&db::AssistantPreferenceRow::last_mcp_ids),
                           has_pref, "last_mcp_ids");
  if (!mcps) co_return std::unexpected(std::move(mcps.error()));
  resolved.skill_ids = std::move(*skills);
  resolved.disabled_builtin_skill_ids = std::move(*disabled);
  resolved.mcp_ids = std::move(*mcps);
  // With no override, mode "auto" and a remembered "m1" the model is "m1"; in mode "fixed" it is
  // default_model_value.
  resolved.model =
      resolve_value(overrides.model, definition.default_model_mode,
                    remembered(&db::AssistantPreferenceRow::last_model_id), definition.default_model_value);
  resolved.permission = resolve_value(overrides.permission, definition.default_permission_mode,
                                      remembered(&db::AssistantPreferenceRow::last_permission_value),
                                      definition.default_permission_value);

  // The rules: the preset text of the extra stands alone when no locale
  // asks for the assistant's own rule text.
  const auto preset = preset_rules_text(extra);
  const bool no_locale = !locale || locale->empty();
  std::string content;
  const auto dispatcher = service.assistant_dispatcher();
  // Skipped only when a preset text exists and no locale is given. With both a preset and a locale
  // the assistant's rule is read first, and the preset is left as a fallback.
  if (dispatcher && !(preset && no_locale)) {
    auto rule = co_await dispatcher->read_rule(assistant_id, locale);
    if (!rule) {
      co_return std::unexpected(
          ConversationError::internal("assistant rule lookup failed: " + rule.error().display()));
    }
    content = std::move(*rule);
  }
  // The preset fills in when no rule was read or the rule came back empty. The test is for
  // emptiness, so a rule of white space alone still displaces the preset.
  if (content.empty() && preset) content = *preset;

  snapshot.assistant_definition_id = definition.definition_id;
  // Moved only now, because the definition lookup and read_rule above needed the id.
  snapshot.assistant_id = std::move(assistant_id);
  snapshot.assistant_source = definition.source;
  snapshot.name = definition.name;
  snapshot.avatar_type = definition.avatar_type;
  snapshot.avatar = definition.avatar_value;
  snapshot.agent_backend = definition.agent_backend;
  if (const std::optional<db::AssistantOverlayRow>& overlay_row = *overlay; overlay_row) {
    // The backend is the one field the overlay changes; all others come from the definition.
    if (const auto& backend = overlay_row->agent_backend_override) snapshot.agent_backend = *backend;
  }
  snapshot.rules.content = std::move(content);
  // The modes travel with the snapshot because persist_assistant_preferences_from_snapshot decides
  // by them which values to remember.
  snapshot.default_modes = {definition.default_model_mode, definition.default_permission_mode,
                            definition.default_skills_mode, definition.default_mcps_mode};
  snapshot.created_at = service.now();
  co_return Result{std::move(snapshot)};
}

// Assistant ids and non-empty rules overwrite what the extra holds, while a model already chosen
// there is kept.
void write_snapshot_keys(Json& extra, const AssistantSnapshot& snapshot) {
  if (!extra.is_object()) return;
  extra["assistant_id"] = snapshot.assistant_id;
  extra["preset_assistant_id"] = snapshot.assistant_id;
  // Empty rules leave existing preset keys alone. Written rules land in the keys that
  // preset_rules_text reads, so resolving again from this extra without a locale would take them
  // as the preset.
  if (!snapshot.rules.content.empty()) {
    extra["preset_context"] = snapshot.rules.content;
    extra["preset_rules"] = snapshot.rules.content;
  }
  // Presence alone blocks the default: a "current_model_id" of null is left as it is.
  if (snapshot.resolved_defaults.model && !extra.contains("current_model_id")) {
    extra["current_model_id"] = *snapshot.resolved_defaults.model;
  }
}

// Remembers the resolved values for settings in "auto" mode and carries the stored ones over for
// the rest. An override used in "auto" mode thus becomes the remembered value that the next
// resolve_assistant_snapshot finds; in "fixed" mode it is not remembered. The snapshot is taken by
// value, so the coroutine owns it across suspensions.
boost::asio::awaitable<std::expected<void, ConversationError>> persist_assistant_preferences_from_snapshot(
    const ConversationService& service, AssistantSnapshot snapshot) {
  const auto repo = service.assistant_preference_repo();
  if (!repo) co_return std::expected<void, ConversationError>{};
  auto existing = co_await repo->get(snapshot.assistant_definition_id);
  if (!existing) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant preference lookup failed: ", existing.error()));
  }
  const auto& row = *existing;
  const auto& modes = snapshot.default_modes;
  auto& resolved = snapshot.resolved_defaults;
  // The fallback is an empty list in text form, because these columns are plain strings and cannot
  // be none.
  const auto kept_list = [&](std::string db::AssistantPreferenceRow::*field) {
    return row ? (*row).*field : std::string("[]");
  };

  db::UpsertAssistantPreferenceParams params;
  params.definition_id = snapshot.assistant_definition_id;
  // With "m1" stored and "m2" resolved, mode "auto" saves "m2" and any other mode saves "m1"
  // again. Without a row, the other modes save none.
  params.last_model_id = modes.model == "auto" ? resolved.model : (row ? row->last_model_id : std::nullopt);
  params.last_permission_value =
      modes.permission == "auto" ? resolved.permission : (row ? row->last_permission_value : std::nullopt);
  // One mode steers both skill lists, as it does when they are resolved, so they are replaced or
  // kept together.
  const bool auto_skills = modes.skills == "auto";
  params.last_skill_ids =
      auto_skills ? list_text(resolved.skill_ids) : kept_list(&db::AssistantPreferenceRow::last_skill_ids);
  params.last_disabled_builtin_skill_ids =
      auto_skills ? list_text(resolved.disabled_builtin_skill_ids)
                  : kept_list(&db::AssistantPreferenceRow::last_disabled_builtin_skill_ids);
  params.last_mcp_ids = modes.mcps == "auto" ? list_text(resolved.mcp_ids)
                                             : kept_list(&db::AssistantPreferenceRow::last_mcp_ids);

  auto stored = co_await repo->upsert(std::move(params));
  if (!stored) {
    co_return std::unexpected(
        ConversationError::store_failed("assistant preference upsert failed: ", stored.error()));
  }
  co_return std::expected<void, ConversationError>{};
}

}  // namespace mirbex::conversation::create
