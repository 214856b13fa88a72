#pragma once
// The four defaults of an assistant (model, permission, skills, MCP servers),
// each with the mode "auto" or "fixed" (compared exactly), and the
// recommended prompts that travel with them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/assistant/error.hpp"

namespace mirbex::assistant {

struct ScalarDefault {
  std::string mode;
  std::optional<std::string> value;
};

struct ListDefault {
  std::string mode;
  std::string value;  // string-list text; "[]" for "auto"
};

// "auto" (any value ignored), or "fixed" with a value that is not blank
// (kept untrimmed): BadRequest "{path}.value is required when mode='fixed'";
// any other mode: BadRequest "{path}.mode must be 'auto' or 'fixed', got '{mode}'".
AssistantResult<ScalarDefault> validate_scalar_default(
    std::string_view path, const api_types::assistant::AssistantDefaultScalarRequest& request);
AssistantResult<ListDefault> validate_list_default(
    std::string_view path, const api_types::assistant::AssistantDefaultListRequest& request);

// What a request asks to change on a definition, in stored text form, built
// before anything is written. An absent member leaves its column unchanged;
// a value member is present exactly when its mode member is (for "auto" it
// is present and empty, which writes NULL).
struct SerializedDetailOverrides {
  std::optional<std::string> recommended_prompts;
  std::optional<std::string> default_model_mode;
  std::optional<std::optional<std::string>> default_model_value;
  std::optional<std::string> default_permission_mode;
  std::optional<std::optional<std::string>> default_permission_value;
  std::optional<std::string> default_skills_mode;
  std::optional<std::string> default_skill_ids;
  std::optional<std::string> default_mcps_mode;
  std::optional<std::string> default_mcp_ids;

  bool empty() const;

  // Validates model, permission, skills and MCPs in this order; the first
  // error is the result.
  static AssistantResult<SerializedDetailOverrides> from_parts(
      const std::optional<std::vector<std::string>>& recommended_prompts,
      const std::optional<api_types::assistant::AssistantDefaultsRequest>& defaults);
  static AssistantResult<SerializedDetailOverrides> from_create(
      const api_types::assistant::CreateAssistantRequest& request);
  static AssistantResult<SerializedDetailOverrides> from_update(
      const api_types::assistant::UpdateAssistantRequest& request);
};

// The canonical text of a stored string list: decoded (absent or empty text
// is the empty list, anything else must be a JSON array of strings) and
// written again compactly.
AssistantResult<std::string> normalize_json_array_string(std::optional<std::string_view> text);

}  // namespace mirbex::assistant
