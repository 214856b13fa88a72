// Create, update, state changes, import and delete.

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "service/id_locks.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

using api_types::assistant::AssistantResponse;
using api_types::assistant::CreateAssistantRequest;
using api_types::assistant::ImportAssistantsRequest;
using api_types::assistant::ImportAssistantsResult;
using api_types::assistant::ImportError;
using api_types::assistant::SetAssistantStateRequest;
using api_types::assistant::UpdateAssistantRequest;

AssistantError not_found_assistant(std::string_view id) {
  return AssistantError::not_found("assistant '" + std::string(id) + "' not found");
}

// Gives an internal error whatever the database reported, with the failed step in front of the
// text. The other database failures go through AssistantError::from_db.
AssistantError write_db_error(std::string_view what, const db::DbError& error) {
  return AssistantError::internal(fmt::format("{}: {}", what, error.to_string()));
}

// The view points into the caller's string, which has to stay alive and unchanged while the view
// is used.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Present on the request: any of the keys that built-in and marketplace
// assistants refuse, besides the defaults.
bool carries_content_keys(const UpdateAssistantRequest& r) {
  // What counts is that a key is present, not what it holds: an empty list or an empty name is
  // refused too. Of the defaults only skills and mcps count, so a request with just defaults.model
  // or defaults.permission passes.
  return r.name || r.description || r.avatar || r.enabled_skills || r.custom_skill_names ||
         r.disabled_builtin_skills || r.prompts || r.models || r.name_i18n || r.description_i18n ||
         r.prompts_i18n || r.recommended_prompts || r.recommended_prompts_i18n ||
         (r.defaults && (r.defaults->skills || r.defaults->mcps));
}

template <class T>
common::record::TriState<std::string> present_text(const std::optional<T>& text) {
  // An absent field gives a TriState that leaves the column alone; it does not clear it. Clearing
  // takes set_null, as update_user does for the avatar.
  if (!text) return {};
  return common::record::TriState<std::string>(*text);
}

db::CreateAssistantParams legacy_row_params(std::string id, std::string name,
                                            const CreateAssistantRequest& request,
                                            std::optional<std::string> avatar, std::string agent_type,
                                            SerializedFields fields) {
  // The serialized fields are moved in, but the description is copied, because the request is only
  // borrowed and create still reads its defaults after this call.
  return db::CreateAssistantParams{
      .id = std::move(id),
      .name = std::move(name),
      .preset_agent_type = std::move(agent_type),
      .description = request.description,
      .avatar = std::move(avatar),
      .enabled_skills = std::move(fields.enabled_skills),
      .custom_skill_names = std::move(fields.custom_skill_names),
      .disabled_builtin_skills = std::move(fields.disabled_builtin_skills),
      .prompts = std::move(fields.prompts),
      .models = std::move(fields.models),
      .name_i18n = std::move(fields.name_i18n),
      .description_i18n = std::move(fields.description_i18n),
      .prompts_i18n = std::move(fields.prompts_i18n),
  };
}

// The names and descriptions a request stores, each in every language it
// gives, and its lists of skills (mirbex/common/field_bounds.hpp).
template <class Request>
AssistantResult<> check_texts(const Request& request) {
  namespace bounds = common::bounds;
  // The name is a plain string on a create and an optional on an update. Wrapping it lets one
  // template check both kinds of request.
  const std::optional<std::string> name(request.name);
  // The verdict is empty while nothing is wrong. Each later check runs only if it is still empty,
  // so the caller is told of the first fault in this order: name, description, translations, then
  // the skill lists.
  bounds::Verdict fault = bounds::bounded_given_name("name", name);
  if (!fault) fault = bounds::bounded_given_description("description", request.description);
  if (!fault && request.name_i18n)
    fault = bounds::bounded_keyed_texts("name_i18n", *request.name_i18n, bounds::kMaxNameChars,
                                        bounds::Unit::Characters);
  if (!fault && request.description_i18n)
    fault = bounds::bounded_keyed_texts("description_i18n", *request.description_i18n,
                                        bounds::kMaxDescriptionChars, bounds::Unit::Characters);
  if (!fault && request.enabled_skills)
    fault = bounds::bounded_skills("enabled_skills", *request.enabled_skills);
  if (!fault && request.custom_skill_names)
    fault = bounds::bounded_skills("custom_skill_names", *request.custom_skill_names);
  if (!fault && request.disabled_builtin_skills)
    fault = bounds::bounded_skills("disabled_builtin_skills", *request.disabled_builtin_skills);
  if (fault)
    return std::unexpected(AssistantError::invalid_field(std::move(fault->field), std::move(fault->text)));
  return {};
}

}  // namespace

// ---- create ----

AssistantAwaitable<AssistantResponse> AssistantService::create(CreateAssistantRequest request) {
  // The trimmed name is the one that is stored, so a name of white space alone counts as missing.
  const std::string name(common::trim_white_space(request.name));
  if (name.empty()) co_return std::unexpected(AssistantError::bad_request("name is required"));
  if (auto fits = check_texts(request); !fits) co_return std::unexpected(std::move(fits.error()));
  // An empty id is treated like an absent one and replaced by a generated id. Both kinds go
  // through the same validation, before the id is used as the key of a lock.
  std::string id = request.id && !request.id->empty() ? *request.id : generate_user_id();
  if (auto valid = validate_new_assistant_id(id); !valid) co_return std::unexpected(std::move(valid.error()));
  // Of two creates of one id only the winner writes its files.
  const auto lock = co_await id_locks_->lock(id);
  // Everything from here to the end runs under the id's lock, so what these checks find cannot be
  // changed by another create, update or delete of the same id while the files and rows are
  // written.
  if (auto spelled = co_await refuse_another_spelling_of_a_taken_id(id); !spelled)
    co_return std::unexpected(std::move(spelled.error()));
  // Asks the registry rather than is_builtin, so the id of a hidden built-in is refused as well.
  if (builtin_->has(id))
    co_return std::unexpected(AssistantError::bad_request("Id conflicts with built-in assistant"));
  if (is_retired_builtin_id(id))
    co_return std::unexpected(
        AssistantError::bad_request("Id belongs to a built-in assistant that has been retired"));
  // Both serializations are done before the first write, so defaults that cannot be serialized end
  // the request with nothing stored.
  auto fields = SerializedFields::from_create(request);
  auto overrides = SerializedDetailOverrides::from_create(request);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  std::string agent_type;
  // An empty agent type means the same as none: the service's default is resolved instead.
  if (request.preset_agent_type && !request.preset_agent_type->empty()) {
    agent_type = *request.preset_agent_type;
  } else {
    auto resolved = co_await resolve_default_agent_type();
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    agent_type = std::move(*resolved);
  }
  auto legacy = co_await legacy_assistants_->get(id);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  auto existing = co_await definitions_->get_by_key(id);
  if (!existing) co_return std::unexpected(AssistantError::from_db(existing.error()));
  // Either row is enough for a conflict, since one of the two tables can hold the id without the
  // other.
  if (*legacy || *existing)
    co_return std::unexpected(
        AssistantError::conflict(fmt::format("Assistant with id '{}' already exists", id)));

  auto avatar = normalize_user_avatar_input(id, view_of(request.avatar));
  if (!avatar) co_return std::unexpected(std::move(avatar.error()));
  auto params =
      legacy_row_params(id, name, request, std::move(*avatar), std::move(agent_type), std::move(fields));
  // The legacy row comes first because the definition is derived from the row this call returns.
  // The detail overrides and the preferences then need that definition, so the order of the steps
  // below is fixed.
  auto row = co_await legacy_assistants_->create(std::move(params));
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  // Copied out before the next statement moves the row away.
  std::string stored_id = row->id;
  if (auto done = co_await upsert_definition_from_legacy_user_row(std::move(*row), false); !done)
    co_return std::unexpected(std::move(done.error()));
  // The flag tells whether the agent type changed. A new assistant had no earlier type, so it is
  // false here, and for the same reason the preferences below get no previous definition.
  if (auto done = co_await apply_detail_overrides(std::move(*overrides), id, false); !done)
    co_return std::unexpected(std::move(done.error()));
  if (auto done = co_await sync_preferences_of(std::move(stored_id), std::nullopt, request.defaults); !done)
    co_return std::unexpected(std::move(done.error()));
  co_return co_await get(id);
}

// ---- update ----

AssistantAwaitable<AssistantResponse> AssistantService::update(std::string id,
                                                               UpdateAssistantRequest request) {
  // update_builtin and update_user take no lock themselves and rely on this one. Their calls are
  // awaited inside this coroutine, which keeps the lock until they have finished.
  const auto lock = co_await id_locks_->lock(id);
  if (is_builtin(id)) co_return co_await update_builtin(std::move(id), std::move(request));
  if (is_retired_builtin_id(id))
    co_return std::unexpected(
        AssistantError::bad_request("Id belongs to a built-in assistant that has been retired"));
  // An install record marks a marketplace assistant. It takes the same path as a user's own
  // assistant, but only after a request that touches its content has been refused.
  auto install = co_await market_install_of(id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (*install && carries_content_keys(request)) {
    co_return std::unexpected(
        AssistantError::forbidden("Only 'preset_agent_type', 'defaults.model' and 'defaults.permission' can "
                                  "be changed on a marketplace "
                                  "assistant"));
  }
  co_return co_await update_user(std::move(id), std::move(request));
}

AssistantAwaitable<AssistantResponse> AssistantService::update_builtin(std::string id,
                                                                       UpdateAssistantRequest request) {
  auto overrides = SerializedDetailOverrides::from_parts(request.recommended_prompts, request.defaults);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  if (carries_content_keys(request)) {
    co_return std::unexpected(AssistantError::forbidden(
        "Only 'preset_agent_type', 'defaults.model', and 'defaults.permission' can be overridden on built-in "
        "assistants"));
  }
  // The overlay below is written with this value on each update, so there is no way to leave it
  // out.
  if (!request.preset_agent_type) {
    co_return std::unexpected(
        AssistantError::bad_request("'preset_agent_type' is required when updating a built-in assistant"));
  }
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(not_found_assistant(id));
  auto legacy_override = co_await legacy_overrides_->get(id);
  if (!legacy_override) co_return std::unexpected(AssistantError::from_db(legacy_override.error()));
  // The overlay is written whole, so the state this request does not carry must be filled in: from
  // the legacy override if there is one, else enabled, order 0 and no time of last use.
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  if (*legacy_override) {
    enabled = (*legacy_override)->enabled;
    sort_order = (*legacy_override)->sort_order;
    last_used_at = (*legacy_override)->last_used_at;
  }
  auto overlay = co_await overlays_->get((*definition)->definition_id);
  if (!overlay) co_return std::unexpected(write_db_error("get assistant overlay", overlay.error()));
  // The backend in force is the overlay's override if it has one, else the definition's. With
  // definition "a", override "b" and a request for "a", the type has changed although it equals
  // the definition's. This is a reference into the rows read above, so they must not be moved
  // before the comparison, which in turn must come before the upsert.
  const std::string& current = *overlay && (*overlay)->agent_backend_override
                                   ? *(*overlay)->agent_backend_override
                                   : (*definition)->agent_backend;
  const bool agent_type_changed = current != *request.preset_agent_type;
  db::UpsertAssistantOverlayParams overlay_params{
      .definition_id = (*definition)->definition_id,
      .enabled = enabled,
      .sort_order = sort_order,
      .agent_backend_override = *request.preset_agent_type,
      .last_used_at = last_used_at,
  };
  auto written = co_await overlays_->upsert(std::move(overlay_params));
  if (!written) co_return std::unexpected(write_db_error("upsert assistant overlay", written.error()));
  if (auto done = co_await apply_detail_overrides(std::move(*overrides), id, agent_type_changed); !done)
    co_return std::unexpected(std::move(done.error()));
  // Read again because the detail overrides may have changed the definition. The preferences and
  // the mirror must be built from the row as it is now.
  auto reread = co_await definitions_->get_by_key(id);
  if (!reread) co_return std::unexpected(AssistantError::from_db(reread.error()));
  if (!*reread) co_return std::unexpected(not_found_assistant(id));
  // The same row is passed as the current and the previous definition; only the request's defaults
  // are new to the call.
  if (auto done = co_await sync_preferences_from_defaults_request(**reread, **reread, request.defaults);
      !done)
    co_return std::unexpected(std::move(done.error()));
  auto latest_overlay = co_await overlays_->get((*reread)->definition_id);
  if (!latest_overlay) co_return std::unexpected(AssistantError::from_db(latest_overlay.error()));
  // The mirror comes last, when definition and overlay are both final. It takes the two rows by
  // move, so nothing after this may use them.
  auto mirrored =
      co_await db::rebuild_legacy_assistant_mirror(pool_, std::move(**reread), std::move(*latest_overlay));
  if (!mirrored) co_return std::unexpected(write_db_error("rebuild legacy mirror", mirrored.error()));
  co_return co_await get(id);
}

AssistantAwaitable<AssistantResponse> AssistantService::update_user(std::string id,
                                                                    UpdateAssistantRequest request) {
  if (auto fits = check_texts(request); !fits) co_return std::unexpected(std::move(fits.error()));
  auto fields = SerializedFields::from_update(request);
  auto overrides = SerializedDetailOverrides::from_update(request);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  // Read before any write: this row shows whether the agent type changes, and later serves as the
  // previous definition when the preferences are synchronised.
  auto before = co_await definitions_->get_by_key(id);
  if (!before) co_return std::unexpected(AssistantError::from_db(before.error()));
  if (!*before) co_return std::unexpected(not_found_assistant(id));
  // A request without an agent type never counts as a change, nor does one that repeats the stored
  // type.
  const bool agent_type_changed =
      request.preset_agent_type && *request.preset_agent_type != (*before)->agent_backend;
  db::UpdateAssistantParams changes;
  // There are three outcomes: no avatar in the request leaves the column alone, an avatar that
  // normalises to nothing clears it, and any other value replaces it.
  if (request.avatar) {
    auto avatar = normalize_user_avatar_input(id, std::string_view(*request.avatar));
    if (!avatar) co_return std::unexpected(std::move(avatar.error()));
    if (*avatar) {
      changes.avatar = common::record::TriState<std::string>(std::move(**avatar));
    } else {
      changes.avatar.set_null();
    }
  }
  changes.name = request.name;
  changes.preset_agent_type = request.preset_agent_type;
  changes.description = present_text(request.description);
  changes.enabled_skills = present_text(fields.enabled_skills);
  changes.custom_skill_names = present_text(fields.custom_skill_names);
  changes.disabled_builtin_skills = present_text(fields.disabled_builtin_skills);
  changes.prompts = present_text(fields.prompts);
  changes.models = present_text(fields.models);
  changes.name_i18n = present_text(fields.name_i18n);
  changes.description_i18n = present_text(fields.description_i18n);
  changes.prompts_i18n = present_text(fields.prompts_i18n);
  // An error means the write failed; an empty result means there was no legacy row for the id,
  // which is reported as not found even though a definition exists.
  auto row = co_await legacy_assistants_->update(id, std::move(changes));
  if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
  if (!*row) co_return std::unexpected(not_found_assistant(id));
  // Sending a list counts as an edit even if it is empty, since an empty list is how a client
  // removes all skills. The definition step is told so through this flag.
  const bool skills_edited =
      request.enabled_skills || request.custom_skill_names || request.disabled_builtin_skills;
  if (auto done = co_await upsert_definition_from_legacy_user_row(std::move(**row), skills_edited); !done)
    co_return std::unexpected(std::move(done.error()));
  if (auto done = co_await apply_detail_overrides(std::move(*overrides), id, agent_type_changed); !done)
    co_return std::unexpected(std::move(done.error()));
  // This is the last use of the old definition, so it is moved. The id is copied, because get
  // needs it afterwards.
  if (auto done = co_await sync_preferences_of(id, std::move(*before), request.defaults); !done)
    co_return std::unexpected(std::move(done.error()));
  co_return co_await get(id);
}

AssistantAwaitable<> AssistantService::sync_preferences_of(
    std::string id, std::optional<db::AssistantDefinitionRow> previous,
    std::optional<api_types::assistant::AssistantDefaultsRequest> defaults) {
  auto definition = co_await definitions_->get_by_key(std::move(id));
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // No definition means there is nothing to attach preferences to, which counts as success here.
  if (!*definition) co_return AssistantResult<>();
  co_return co_await sync_preferences_from_defaults_request(std::move(**definition), std::move(previous),
                                                            std::move(defaults));
}

// ---- state ----

AssistantAwaitable<AssistantResponse> AssistantService::set_state(std::string id,
                                                                  SetAssistantStateRequest request) {
  const auto lock = co_await id_locks_->lock(id);
  // request.enabled is an optional, so this holds only when it is present and true. A revoked
  // assistant can therefore still be disabled or reordered, but not enabled.
  if (request.enabled == true) {
    if (auto allowed = co_await refuse_revoked(id); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  // A visible built-in needs only its definition. Any other id must also have a legacy row, or it
  // is reported as not found.
  if (!is_builtin(id)) {
    auto legacy = co_await legacy_assistants_->get(id);
    if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
    if (!*legacy) co_return std::unexpected(not_found_assistant(id));
  }
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(not_found_assistant(id));
  if (auto done = co_await apply_state_change(std::move(**definition), id, request); !done)
    co_return std::unexpected(std::move(done.error()));
  co_return co_await get(id);
}

AssistantAwaitable<> AssistantService::apply_state_change(db::AssistantDefinitionRow definition,
                                                          std::string id, SetAssistantStateRequest request) {
  auto overlay = co_await overlays_->get(definition.definition_id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  auto legacy_override = co_await legacy_overrides_->get(id);
  if (!legacy_override) co_return std::unexpected(AssistantError::from_db(legacy_override.error()));
  // Each value is taken from the first source that has it: the request, the overlay, the legacy
  // override, then a default. With no sort order in the request, an overlay of 3 wins over an
  // override of 7; without an overlay the result is 7, and without either it is 0.
  const auto& o = *overlay;
  const auto& l = *legacy_override;
  db::UpsertAssistantOverlayParams params{.definition_id = definition.definition_id};
  params.enabled = request.enabled ? *request.enabled : o ? o->enabled : l ? l->enabled : true;
  params.sort_order = request.sort_order ? *request.sort_order : o ? o->sort_order : l ? l->sort_order : 0;
  if (request.last_used_at) {
    params.last_used_at = request.last_used_at;
  } else if (o && o->last_used_at) {
    params.last_used_at = o->last_used_at;
  } else if (l && l->last_used_at) {
    params.last_used_at = l->last_used_at;
  }
  // The request cannot set the backend here. It is carried over because the upsert gets a complete
  // set of values, and leaving it out would pass on an empty override.
  if (o && o->agent_backend_override) {
    params.agent_backend_override = o->agent_backend_override;
  } else if (l && l->preset_agent_type) {
    params.agent_backend_override = l->preset_agent_type;
  }
  auto written = co_await overlays_->upsert(std::move(params));
  if (!written) co_return std::unexpected(write_db_error("upsert assistant overlay", written.error()));
  // The mirror is rebuilt from the overlay as the upsert returned it, so the legacy tables follow
  // what was stored.
  auto mirrored =
      co_await db::rebuild_legacy_assistant_mirror(pool_, std::move(definition), std::move(*written));
  if (!mirrored) co_return std::unexpected(write_db_error("rebuild legacy mirror", mirrored.error()));
  co_return AssistantResult<>();
}

// ---- import ----

AssistantAwaitable<ImportAssistantsResult> AssistantService::import(ImportAssistantsRequest request) {
  // The number of entries is checked before the first is looked at, so a request that is too long
  // imports nothing.
  if (auto many = common::bounds::bounded_count("assistants", request.assistants.size(),
                                                common::bounds::kMaxImportEntries, "assistants"))
    co_return std::unexpected(AssistantError::invalid_field(std::move(many->field), std::move(many->text)));
  // Most problems concern one entry and are counted, and the loop goes on. A new assistant, an
  // entry with a built-in's id and a new id with a blank name give imported 1, skipped 1, failed
  // 1.
  ImportAssistantsResult result;
  std::optional<std::string> default_agent_type;
  const auto fail = [&result](std::string id, std::string error) {
    ++result.failed;
    result.errors.push_back(ImportError{std::move(id), std::move(error)});
  };
  for (auto& item : request.assistants) {
    std::string id = item.id && !item.id->empty() ? *item.id : generate_user_id();
    // This is the check for any id, not the stricter one create uses. The rules for new ids come
    // after the look-up below, so an existing assistant whose id breaks them is skipped rather
    // than reported as failed.
    if (auto valid = validate_assistant_id(id); !valid) {
      fail(id, valid.error().to_string());
      continue;
    }
    if (builtin_->has(id) || is_retired_builtin_id(id)) {
      ++result.skipped;
      continue;
    }
    // The lock lives for one turn of the loop and is released on every continue. An id listed
    // twice therefore does not wait for itself: the second entry finds the row of the first and is
    // skipped.
    const auto lock = co_await id_locks_->lock(id);
    auto present = co_await legacy_assistants_->get(id);
    if (!present) {
      fail(id, present.error().to_string());
      continue;
    }
    if (*present) {
      ++result.skipped;
      continue;
    }
    // From here on the id is known to have no legacy row, so it must meet the rules for new ids.
    if (const auto reason = new_id_length_reason(id)) {
      fail(id, AssistantError::bad_request("Invalid assistant id: " + std::string(*reason)).to_string());
      continue;
    }
    if (const auto reason = reserved_prefix_reason(id)) {
      fail(id, AssistantError::bad_request("Invalid assistant id: " + std::string(*reason)).to_string());
      continue;
    }
    if (auto own = co_await refuse_foreign_file(id, std::nullopt); !own) {
      fail(id, own.error().to_string());
      continue;
    }
    if (auto spelled = co_await refuse_another_spelling_of_a_taken_id(id); !spelled) {
      fail(id, spelled.error().to_string());
      continue;
    }
    std::string name(common::trim_white_space(item.name));
    if (name.empty()) {
      fail(id, "name is required");
      continue;
    }
    if (auto fits = check_texts(item); !fits) {
      fail(id, fits.error().to_string());
      continue;
    }
    auto fields = SerializedFields::from_create(item);
    std::string agent_type;
    if (item.preset_agent_type && !item.preset_agent_type->empty()) {
      agent_type = *item.preset_agent_type;
    } else {
      // The default is resolved when the first entry needs it and then reused. A failed attempt
      // leaves it empty, so the next entry that needs it tries again.
      if (!default_agent_type) {
        auto resolved = co_await resolve_default_agent_type();
        if (!resolved) {
          fail(id, resolved.error().to_string());
          continue;
        }
        default_agent_type = std::move(*resolved);
      }
      agent_type = *default_agent_type;
    }
    auto avatar = normalize_user_avatar_input(id, view_of(item.avatar));
    if (!avatar) {
      fail(id, avatar.error().to_string());
      continue;
    }
    auto params = legacy_row_params(id, std::move(name), item, std::move(*avatar), std::move(agent_type),
                                    std::move(fields));
    auto row = co_await legacy_assistants_->create(std::move(params));
    if (!row) {
      // The row can still turn out to exist at this point. That counts as skipped, the same as
      // when the look-up above finds it.
      if (row.error().is_conflict()) {
        ++result.skipped;
      } else {
        fail(id, row.error().to_string());
      }
      continue;
    }
    // Unlike the failures above, an error here ends the whole import: the caller gets the error
    // instead of the counts, and later entries are not tried.
    if (auto done = co_await upsert_definition_from_legacy_user_row(std::move(*row), false); !done)
      co_return std::unexpected(std::move(done.error()));
    ++result.imported;
  }
  co_return result;
}

// ---- delete ----

AssistantAwaitable<> AssistantService::delete_assistant(std::string id) {
  // The id's lock first: a second delete of the id waits for the first
  // (and then finds nothing), rather than taking the first one's hold
  // against marketplace work for an install. The hold goes before the lock.
  const auto lock = co_await id_locks_->lock(id);
  // An empty result means marketplace work already holds the id. The delete is refused at once
  // instead of waiting for that work to end.
  auto work = try_begin_market_work(id);
  if (!work) co_return std::unexpected(AssistantError::market_refused("install_in_progress"));
  // Awaited rather than handed on, so the lock and the hold in this frame last until delete_now
  // has finished.
  co_return co_await delete_now(std::move(id));
}

AssistantAwaitable<> AssistantService::delete_now(std::string id) {
  if (is_builtin(id))
    co_return std::unexpected(AssistantError::forbidden("Cannot delete built-in assistant"));
  auto legacy = co_await legacy_assistants_->get(id);
  if (!legacy) co_return std::unexpected(AssistantError::from_db(legacy.error()));
  if (!*legacy) co_return std::unexpected(not_found_assistant(id));
  auto definition = co_await definitions_->get_by_key(id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // A legacy row without a live definition can still be deleted; the steps for the definition, its
  // overlay and its preferences are then left out.
  if (*definition) {
    auto deleted = co_await definitions_->soft_delete((*definition)->definition_id, common::now_ms());
    if (!deleted) co_return std::unexpected(AssistantError::from_db(deleted.error()));
  }
  // The legacy row goes after the definition because it is what the check above looks for. If this
  // removal fails, a second delete still finds the row, sees no live definition and carries on
  // from here.
  auto removed = co_await legacy_assistants_->remove(id);
  if (!removed) co_return std::unexpected(AssistantError::from_db(removed.error()));
  // The assistant itself is gone by now, so a failure in the remaining clean-up is logged and does
  // not turn the delete into an error.
  auto override_removed = co_await legacy_overrides_->remove(id);
  if (!override_removed)
    logger()->warn("failed to remove override for deleted assistant '{}': {}", id,
                   override_removed.error().to_string());
  if (*definition) {
    // The row was read before the soft delete and stays usable in memory. Its definition_id is the
    // key of the overlay and the preferences, which the assistant's own id would not find.
    const std::string& definition_id = (*definition)->definition_id;
    auto overlay = co_await overlays_->remove(definition_id);
    if (!overlay)
      logger()->warn("failed to remove assistant overlay for deleted assistant '{}': {}", id,
                     overlay.error().to_string());
    auto preference = co_await preferences_->remove(definition_id);
    if (!preference)
      logger()->warn("failed to remove assistant preferences for deleted assistant '{}': {}", id,
                     preference.error().to_string());
  }
  // The files are removed after the rows, so a delete that stops on a database error above leaves
  // them in place. The id is moved only into the last call.
  co_await cleanup_user_assets(id);
  co_await forget_market_install(std::move(id));
  co_return AssistantResult<>();
}

// Gives back no result, so delete_now goes on to the marketplace record without learning whether
// files were removed. It must run under the id's lock, or it could take away files that a new
// create of the same id has just written.
asio::awaitable<void> AssistantService::cleanup_user_assets(std::string id) {
  co_await remove_assistant_md_files(user_rules_dir(), id);
  co_await remove_assistant_md_files(user_skills_dir(), id);
  remove_assistant_avatar_files(user_avatars_dir(), id);
}

}  // namespace mirbex::assistant
