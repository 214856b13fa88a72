/*
 * Checks the default settings in a create or update request and turns them into the mode and value
 * fields of SerializedDetailOverrides. Both request kinds run through from_parts, which passes
 * each setting that is present to the scalar or list validator and stops at the first error. Lists
 * leave here as encoded text, while scalars stay plain strings.
 */
#include "mirbex/assistant/defaults.hpp"

#include <fmt/format.h>

#include "mirbex/assistant/codec.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::assistant {

namespace {

// The path names the setting, so a wrong model mode "x" reads: defaults.model.mode must be 'auto'
// or 'fixed', got 'x'.
AssistantError bad_default_mode(std::string_view path, std::string_view mode) {
  return AssistantError::bad_request(fmt::format("{}.mode must be 'auto' or 'fixed', got '{}'", path, mode));
}

}  // namespace

AssistantResult<ScalarDefault> validate_scalar_default(
    std::string_view path, const api_types::assistant::AssistantDefaultScalarRequest& request) {
  // A value sent along with mode "auto" is dropped without an error.
  if (request.mode == "auto") return ScalarDefault{"auto", std::nullopt};
  if (request.mode == "fixed") {
    // A blank value counts as missing. A value that passes is kept exactly as sent, without
    // trimming.
    if (!request.value || common::is_blank(*request.value))
      return std::unexpected(
          AssistantError::bad_request(fmt::format("{}.value is required when mode='fixed'", path)));
    return ScalarDefault{"fixed", request.value};
  }
  return std::unexpected(bad_default_mode(path, request.mode));
}

AssistantResult<ListDefault> validate_list_default(
    std::string_view path, const api_types::assistant::AssistantDefaultListRequest& request) {
  // An automatic list still carries the text "[]", whereas an automatic scalar has no value at
  // all.
  if (request.mode == "auto") return ListDefault{"auto", "[]"};
  if (request.mode == "fixed") return ListDefault{"fixed", encode_str_list(request.value)};
  return std::unexpected(bad_default_mode(path, request.mode));
}

// A default set to "auto" is not empty, because its mode field is filled even though a scalar's
// value is not.
bool SerializedDetailOverrides::empty() const {
  return !recommended_prompts && !default_model_mode && !default_model_value && !default_permission_mode &&
         !default_permission_value && !default_skills_mode && !default_skill_ids && !default_mcps_mode &&
         !default_mcp_ids;
}

AssistantResult<SerializedDetailOverrides> SerializedDetailOverrides::from_parts(
    const std::optional<std::vector<std::string>>& recommended_prompts,
    const std::optional<api_types::assistant::AssistantDefaultsRequest>& defaults) {
  SerializedDetailOverrides out;
  out.recommended_prompts = encode_str_list(recommended_prompts);
  // Without a defaults block only the prompts can be set, and the eight default fields stay unset.
  if (!defaults) return out;
  if (defaults->model) {
    auto model = validate_scalar_default("defaults.model", *defaults->model);
    // An error returns at once, so a half-filled result never reaches the caller. With both model
    // and skills wrong, only the model is reported.
    if (!model) return std::unexpected(std::move(model.error()));
    out.default_model_mode = std::move(model->mode);
    out.default_model_value = std::move(model->value);
  }
  if (defaults->permission) {
    auto permission = validate_scalar_default("defaults.permission", *defaults->permission);
    if (!permission) return std::unexpected(std::move(permission.error()));
    out.default_permission_mode = std::move(permission->mode);
    out.default_permission_value = std::move(permission->value);
  }
  if (defaults->skills) {
    auto skills = validate_list_default("defaults.skills", *defaults->skills);
    if (!skills) return std::unexpected(std::move(skills.error()));
    out.default_skills_mode = std::move(skills->mode);
    out.default_skill_ids = std::move(skills->value);
  }
  if (defaults->mcps) {
    auto mcps = validate_list_default("defaults.mcps", *defaults->mcps);
    if (!mcps) return std::unexpected(std::move(mcps.error()));
    out.default_mcps_mode = std::move(mcps->mode);
    out.default_mcp_ids = std::move(mcps->value);
  }
  return out;
}

AssistantResult<SerializedDetailOverrides> SerializedDetailOverrides::from_create(
    const api_types::assistant::CreateAssistantRequest& request) {
  return from_parts(request.recommended_prompts, request.defaults);
}

AssistantResult<SerializedDetailOverrides> SerializedDetailOverrides::from_update(
    const api_types::assistant::UpdateAssistantRequest& request) {
  return from_parts(request.recommended_prompts, request.defaults);
}

// Decoding and encoding again gives equal lists one spelling, whatever spacing the input used.
// Text that does not decode returns the decoder's error.
AssistantResult<std::string> normalize_json_array_string(std::optional<std::string_view> text) {
  auto list = decode_str_list(text);
  if (!list) return std::unexpected(std::move(list.error()));
  return encode_str_list(*list);
}

}  // namespace mirbex::assistant
