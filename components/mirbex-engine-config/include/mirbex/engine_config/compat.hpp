#pragma once
// Provider compatibility switches: the differences between the services behind
// the engine's providers, so that a client adapts its requests without knowing
// which service it talks to. Every switch may be unset, which is a state of its
// own; the clients act on a boolean switch only when it is explicitly true.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

struct ProviderCompat {
  std::optional<std::string> max_tokens_field;
  std::optional<bool> merge_assistant_messages;
  std::optional<bool> clean_orphan_tool_calls;
  std::optional<bool> dedup_tool_results;
  std::optional<bool> ensure_alternation;
  std::optional<bool> merge_same_role;
  std::optional<bool> sanitize_schema;
  std::optional<std::vector<std::string>> strip_patterns;
  std::optional<bool> auto_tool_id;
  std::optional<std::string> api_path;
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::vector<std::string>> effort_levels;

  // The switches of the "openai" kind.
  static ProviderCompat openai_defaults();
  // The switches of the "anthropic" and "vertex" kinds.
  static ProviderCompat anthropic_defaults();
  // The switches of the "bedrock" kind: the Anthropic ones with schema sanitising.
  static ProviderCompat bedrock_defaults();

  // Field by field, the overriding record's value where it is set, else the
  // base's. Lists and texts are replaced whole, never joined.
  static ProviderCompat merge(ProviderCompat base, ProviderCompat overrides);

  bool operator==(const ProviderCompat&) const = default;
};
MIRBEX_RECORD_DECL(ProviderCompat);

// A tool's input schema rewritten for strict services: wrapped in an object
// schema when its "type" is not "object", every "additionalProperties" member
// removed, and a list of types with one non-null entry made that entry.
nlohmann::json sanitize_json_schema(const nlohmann::json& schema);
void strip_additional_properties(nlohmann::json& value);
void normalize_array_types(nlohmann::json& value);

}  // namespace mirbex::engine_config
