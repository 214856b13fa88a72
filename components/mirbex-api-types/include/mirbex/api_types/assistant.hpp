#pragma once
// The assistant routes: the summary and detail views of an assistant, the
// bodies that create, change, re-state and import assistants, and their
// default choices of model, permission, skills and MCP servers. The readers
// check types and presence only; the assistant service judges the values
// (modes "auto" and "fixed", identifiers, what may change on a built-in or
// marketplace assistant).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::assistant {

// Texts by locale ("en-US", ...), and lists of texts by locale.
using I18nText = std::map<std::string, std::string>;
using I18nTextList = std::map<std::string, std::vector<std::string>>;

// "builtin" for an assistant shipped with the system, "user" for every other.
enum class AssistantSource : std::uint8_t { Builtin, User };

// The summary of one assistant. Empty lists and maps and absent values are
// left out.
struct AssistantResponse {
  std::string id;
  AssistantSource source = AssistantSource::User;
  std::string name;
  I18nText name_i18n;
  std::optional<std::string> description;
  I18nText description_i18n;
  std::optional<std::string> avatar;  // display value of the avatar
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::string preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> disabled_builtin_skills;
  std::optional<std::string> context;
  I18nText context_i18n;
  std::vector<std::string> prompts;
  I18nTextList prompts_i18n;
  std::vector<std::string> models;  // the fixed default model, when there is one
  std::optional<std::int64_t> last_used_at;

  bool operator==(const AssistantResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantResponse);

// Empty maps and absent values are left out.
struct AssistantProfileResponse {
  std::string name;
  I18nText name_i18n;
  std::optional<std::string> description;
  I18nText description_i18n;
  std::optional<std::string> avatar;

  bool operator==(const AssistantProfileResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantProfileResponse);

struct AssistantStateResponse {
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;  // left out when absent

  bool operator==(const AssistantStateResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantStateResponse);

struct AssistantEngineResponse {
  std::string agent_backend;

  bool operator==(const AssistantEngineResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantEngineResponse);

struct AssistantRulesResponse {
  std::string content;
  std::string storage_mode;  // "none", "builtin_asset", "user_file", "inline" or "extension"

  bool operator==(const AssistantRulesResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantRulesResponse);

// `{}` when both are empty.
struct AssistantPromptsResponse {
  std::vector<std::string> recommended;
  I18nTextList recommended_i18n;

  bool operator==(const AssistantPromptsResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPromptsResponse);

// `value` left out when absent.
struct AssistantDefaultScalarResponse {
  std::string mode;  // "auto" or "fixed"
  std::optional<std::string> value;

  bool operator==(const AssistantDefaultScalarResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultScalarResponse);

// `value` left out when empty.
struct AssistantDefaultListResponse {
  std::string mode;  // "auto" or "fixed"
  std::vector<std::string> value;

  bool operator==(const AssistantDefaultListResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultListResponse);

struct AssistantDefaultsResponse {
  AssistantDefaultScalarResponse model;
  AssistantDefaultScalarResponse permission;
  AssistantDefaultListResponse skills;
  AssistantDefaultListResponse mcps;

  bool operator==(const AssistantDefaultsResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultsResponse);

// `{}` when all three lists are empty.
struct AssistantCapabilitiesResponse {
  std::vector<std::string> default_skill_ids;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> default_disabled_builtin_skill_ids;

  bool operator==(const AssistantCapabilitiesResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantCapabilitiesResponse);

// The user's last choices with the assistant; `{}` when nothing is stored.
struct AssistantPreferencesResponse {
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::vector<std::string> last_skill_ids;
  std::vector<std::string> last_disabled_builtin_skill_ids;
  std::vector<std::string> last_mcp_ids;

  bool operator==(const AssistantPreferencesResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantPreferencesResponse);

// Reply of GET /api/assistants/{id}.
struct AssistantDetailResponse {
  std::string id;
  AssistantSource source = AssistantSource::User;
  AssistantProfileResponse profile;
  AssistantStateResponse state;
  AssistantEngineResponse engine;
  AssistantRulesResponse rules;
  AssistantPromptsResponse prompts;
  AssistantDefaultsResponse defaults;
  AssistantCapabilitiesResponse capabilities;
  AssistantPreferencesResponse preferences;

  bool operator==(const AssistantDetailResponse&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDetailResponse);

struct AssistantDefaultScalarRequest {
  std::string mode;
  std::optional<std::string> value;

  bool operator==(const AssistantDefaultScalarRequest&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultScalarRequest);

// `value` is empty when absent; null is refused.
struct AssistantDefaultListRequest {
  std::string mode;
  std::vector<std::string> value;

  bool operator==(const AssistantDefaultListRequest&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultListRequest);

struct AssistantDefaultsRequest {
  std::optional<AssistantDefaultScalarRequest> model;
  std::optional<AssistantDefaultScalarRequest> permission;
  std::optional<AssistantDefaultListRequest> skills;
  std::optional<AssistantDefaultListRequest> mcps;

  bool operator==(const AssistantDefaultsRequest&) const = default;
};
MIRBEX_RECORD_DECL(AssistantDefaultsRequest);

// Body of POST /api/assistants and element of an import. Only `name` is
// required; the array form needs `id` (may be null) and `name`.
struct CreateAssistantRequest {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> preset_agent_type;
  std::optional<std::vector<std::string>> enabled_skills;
  std::optional<std::vector<std::string>> custom_skill_names;
  std::optional<std::vector<std::string>> disabled_builtin_skills;
  std::optional<std::vector<std::string>> prompts;
  std::optional<std::vector<std::string>> models;
  std::optional<I18nText> name_i18n;
  std::optional<I18nText> description_i18n;
  std::optional<I18nTextList> prompts_i18n;
  std::optional<std::vector<std::string>> recommended_prompts;
  std::optional<I18nTextList> recommended_prompts_i18n;
  std::optional<AssistantDefaultsRequest> defaults;

  bool operator==(const CreateAssistantRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateAssistantRequest);

// Body of PUT /api/assistants/{id}: none asks for no change; `{}` and `[]`
// are valid.
struct UpdateAssistantRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> preset_agent_type;
  std::optional<std::vector<std::string>> enabled_skills;
  std::optional<std::vector<std::string>> custom_skill_names;
  std::optional<std::vector<std::string>> disabled_builtin_skills;
  std::optional<std::vector<std::string>> prompts;
  std::optional<std::vector<std::string>> models;
  std::optional<I18nText> name_i18n;
  std::optional<I18nText> description_i18n;
  std::optional<I18nTextList> prompts_i18n;
  std::optional<std::vector<std::string>> recommended_prompts;
  std::optional<I18nTextList> recommended_prompts_i18n;
  std::optional<AssistantDefaultsRequest> defaults;

  bool operator==(const UpdateAssistantRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateAssistantRequest);

// Body of PATCH /api/assistants/{id}/state.
struct SetAssistantStateRequest {
  std::optional<bool> enabled;
  std::optional<std::int32_t> sort_order;
  std::optional<std::int64_t> last_used_at;

  bool operator==(const SetAssistantStateRequest&) const = default;
};
MIRBEX_RECORD_DECL(SetAssistantStateRequest);

// Body of POST /api/assistants/import.
struct ImportAssistantsRequest {
  std::vector<CreateAssistantRequest> assistants;

  bool operator==(const ImportAssistantsRequest&) const = default;
};
MIRBEX_RECORD_DECL(ImportAssistantsRequest);

struct ImportError {
  std::string id;
  std::string error;

  bool operator==(const ImportError&) const = default;
};
MIRBEX_RECORD_DECL(ImportError);

struct ImportAssistantsResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<ImportError> errors;  // in input order

  bool operator==(const ImportAssistantsResult&) const = default;
};
MIRBEX_RECORD_DECL(ImportAssistantsResult);

}  // namespace mirbex::api_types::assistant

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::assistant::AssistantSource> {
  using E = api_types::assistant::AssistantSource;
  static constexpr std::string_view name = "AssistantSource";
  static constexpr EnumName<E> names[] = {{"builtin", E::Builtin}, {"user", E::User}};
};

}  // namespace mirbex::common::record
