#include "mirbex/engine_config/compat.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::engine_config {

MIRBEX_RECORD(ProviderCompat, MIRBEX_FIELD(max_tokens_field), MIRBEX_FIELD(merge_assistant_messages),
              MIRBEX_FIELD(clean_orphan_tool_calls), MIRBEX_FIELD(dedup_tool_results),
              MIRBEX_FIELD(ensure_alternation), MIRBEX_FIELD(merge_same_role), MIRBEX_FIELD(sanitize_schema),
              MIRBEX_FIELD(strip_patterns), MIRBEX_FIELD(auto_tool_id), MIRBEX_FIELD(api_path),
              MIRBEX_FIELD(supports_thinking), MIRBEX_FIELD(supports_effort), MIRBEX_FIELD(effort_levels));

ProviderCompat ProviderCompat::openai_defaults() {
  ProviderCompat c;
  c.max_tokens_field = "max_tokens";
  c.merge_assistant_messages = true;
  c.clean_orphan_tool_calls = true;
  c.dedup_tool_results = true;
  c.auto_tool_id = true;
  c.supports_thinking = false;
  c.supports_effort = true;
  c.effort_levels = std::vector<std::string>{"low", "medium", "high"};
  return c;
}

ProviderCompat ProviderCompat::anthropic_defaults() {
  ProviderCompat c;
  c.ensure_alternation = true;
  c.merge_same_role = true;
  c.auto_tool_id = true;
  c.supports_thinking = true;
  c.supports_effort = false;
  return c;
}

ProviderCompat ProviderCompat::bedrock_defaults() {
  ProviderCompat c = anthropic_defaults();
  c.sanitize_schema = true;
  return c;
}

namespace {
template <class T>
void compat_overlay(std::optional<T>& base, std::optional<T>& over) {
  if (over.has_value()) base = std::move(over);
}
}  // namespace

ProviderCompat ProviderCompat::merge(ProviderCompat base, ProviderCompat o) {
  compat_overlay(base.max_tokens_field, o.max_tokens_field);
  compat_overlay(base.merge_assistant_messages, o.merge_assistant_messages);
  compat_overlay(base.clean_orphan_tool_calls, o.clean_orphan_tool_calls);
  compat_overlay(base.dedup_tool_results, o.dedup_tool_results);
  compat_overlay(base.ensure_alternation, o.ensure_alternation);
  compat_overlay(base.merge_same_role, o.merge_same_role);
  compat_overlay(base.sanitize_schema, o.sanitize_schema);
  compat_overlay(base.strip_patterns, o.strip_patterns);
  compat_overlay(base.auto_tool_id, o.auto_tool_id);
  compat_overlay(base.api_path, o.api_path);
  compat_overlay(base.supports_thinking, o.supports_thinking);
  compat_overlay(base.supports_effort, o.supports_effort);
  compat_overlay(base.effort_levels, o.effort_levels);
  return base;
}

nlohmann::json sanitize_json_schema(const nlohmann::json& schema) {
  nlohmann::json out = schema;
  const auto type = out.is_object() ? out.find("type") : out.end();
  const bool is_object_schema =
      out.is_object() && type != out.end() && type->is_string() && *type == "object";
  if (!is_object_schema) {
    nlohmann::json wrapper = nlohmann::json::object();
    wrapper["type"] = "object";
    wrapper["properties"] = nlohmann::json::object({{"value", std::move(out)}});
    wrapper["required"] = nlohmann::json::array({"value"});
    out = std::move(wrapper);
  }
  strip_additional_properties(out);
  normalize_array_types(out);
  return out;
}

void strip_additional_properties(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& item : value) strip_additional_properties(item);
  } else if (value.is_object()) {
    value.erase("additionalProperties");
    for (auto& [key, item] : value.items()) strip_additional_properties(item);
  }
}

void normalize_array_types(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& item : value) normalize_array_types(item);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  if (type != value.end() && type->is_array()) {
    const nlohmann::json* single = nullptr;
    std::size_t kept = 0;
    for (const auto& t : *type) {
      if (t.is_string() && t == "null") continue;
      single = &t;
      ++kept;
    }
    if (kept == 1) {
      nlohmann::json copy = *single;
      *type = std::move(copy);
    }
  }
  for (auto& [key, item] : value.items()) normalize_array_types(item);
}

}  // namespace mirbex::engine_config
