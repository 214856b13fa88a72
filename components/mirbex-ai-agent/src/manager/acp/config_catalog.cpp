#include "mirbex/ai_agent/manager/acp/config_catalog.hpp"

#include <algorithm>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace {

struct SlotKeys {
  std::string_view category;
  std::string_view id1;
  std::string_view id2;
};

SlotKeys keys_of(ConfigSlot slot) {
  switch (slot) {
    case ConfigSlot::Mode:
      return {"mode", "mode", "modes"};
    case ConfigSlot::Model:
      return {"model", "model", "models"};
    case ConfigSlot::ThoughtLevel:
      break;
  }
  return {"thought_level", "thought_level", "reasoning_effort"};
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool has_value(const std::vector<Json>& values, std::string_view id) {
  for (const auto& v : values)
    if (text_member(v, "value") == id) return true;
  return false;
}

// A select value or option is well formed when its required members have
// their types; a list with anything else is not a list of options.
bool valid_value(const Json& v) {
  return v.is_object() && v.contains("value") && v["value"].is_string() && v.contains("name") &&
         v["name"].is_string();
}

bool valid_option(const Json& o) {
  if (!o.is_object()) return false;
  for (const char* key : {"id", "name", "type", "currentValue"})
    if (!o.contains(key) || !o[key].is_string()) return false;
  if (!o.contains("options") || !o["options"].is_array()) return false;
  for (const auto& entry : o["options"]) {
    if (entry.is_object() && entry.contains("group")) {
      if (!entry["group"].is_string() || !entry.contains("options") || !entry["options"].is_array())
        return false;
      for (const auto& v : entry["options"])
        if (!valid_value(v)) return false;
    } else if (!valid_value(entry)) {
      return false;
    }
  }
  return true;
}

std::optional<ConfigOptions> read_options(const Json& array) {
  ConfigOptions out;
  for (const auto& o : array) {
    if (!valid_option(o)) return std::nullopt;
    out.push_back(o);
  }
  return out;
}

Json entry_of(const Json& value, const std::string& id, const std::string& name) {
  Json entry = {{"id", id}, {"name", name}};
  if (value.contains("description") && !value["description"].is_null())
    entry["description"] = value["description"];
  return entry;
}

}  // namespace

const Json* find_select_entry(const ConfigOptions& options, ConfigSlot slot) {
  const auto keys = keys_of(slot);
  for (const auto& o : options)
    if (text_member(o, "category") == keys.category && o.contains("category")) return &o;
  for (const auto& o : options) {
    const auto id = text_member(o, "id");
    if (id == keys.id1 || id == keys.id2) return &o;
  }
  return nullptr;
}

std::vector<Json> option_values(const Json& option) {
  std::vector<Json> out;
  if (!option.is_object() || !option.contains("options") || !option["options"].is_array()) return out;
  for (const auto& entry : option["options"]) {
    if (entry.is_object() && entry.contains("group")) {
      if (entry.contains("options") && entry["options"].is_array())
        for (const auto& v : entry["options"]) out.push_back(v);
    } else {
      out.push_back(entry);
    }
  }
  return out;
}

std::optional<Json> derive_modes_from_config_options(const ConfigOptions& options) {
  const Json* option = find_select_entry(options, ConfigSlot::Mode);
  if (!option) return std::nullopt;
  const auto values = option_values(*option);
  if (values.empty()) return std::nullopt;
  Json modes = Json::array();
  for (const auto& v : values) modes.push_back(entry_of(v, text_member(v, "value"), text_member(v, "name")));
  std::string current = text_member(*option, "currentValue");
  if (current.empty()) current = text_member(values.front(), "value");
  return Json{{"currentModeId", current}, {"availableModes", std::move(modes)}};
}

std::optional<Json> derive_models_from_config_options(const ConfigOptions& options) {
  const Json* model = find_select_entry(options, ConfigSlot::Model);
  if (!model) return std::nullopt;
  const auto values = option_values(*model);
  if (values.empty()) return std::nullopt;
  std::string current = text_member(*model, "currentValue");
  if (current.empty()) current = text_member(values.front(), "value");
  Json models = Json::array();
  const Json* level = find_select_entry(options, ConfigSlot::ThoughtLevel);
  const auto levels = level ? option_values(*level) : std::vector<Json>{};
  if (!levels.empty()) {
    for (const auto& m : values)
      for (const auto& t : levels) {
        Json entry = entry_of(m, fmt::format("{}/{}", text_member(m, "value"), text_member(t, "value")),
                              fmt::format("{} ({})", text_member(m, "name"), text_member(t, "value")));
        models.push_back(std::move(entry));
      }
    std::string current_level = text_member(*level, "currentValue");
    if (current_level.empty()) current_level = text_member(levels.front(), "value");
    current = fmt::format("{}/{}", current, current_level);
  } else {
    for (const auto& m : values)
      models.push_back(entry_of(m, text_member(m, "value"), text_member(m, "name")));
  }
  Json state = {{"currentModelId", current}, {"availableModels", Json::array()}};
  // The wire form names a model's id "modelId".
  for (auto& entry : models) {
    Json wire = {{"modelId", entry["id"]}, {"name", entry["name"]}};
    if (entry.contains("description")) wire["description"] = entry["description"];
    state["availableModels"].push_back(std::move(wire));
  }
  return state;
}

std::optional<std::vector<ModelTarget>> model_selection_config_targets(const ConfigOptions& options,
                                                                       std::string_view model_id) {
  const Json* model = find_select_entry(options, ConfigSlot::Model);
  if (!model) return std::nullopt;
  const auto values = option_values(*model);
  const Json* level = find_select_entry(options, ConfigSlot::ThoughtLevel);
  if (level) {
    const auto levels = option_values(*level);
    const auto slash = model_id.rfind('/');
    if (!levels.empty() && slash != std::string_view::npos) {
      const auto head = model_id.substr(0, slash);
      const auto tail = model_id.substr(slash + 1);
      if (has_value(values, head) && has_value(levels, tail))
        return std::vector<ModelTarget>{{text_member(*model, "id"), std::string(head)},
                                        {text_member(*level, "id"), std::string(tail)}};
    }
  }
  if (has_value(values, model_id))
    return std::vector<ModelTarget>{{text_member(*model, "id"), std::string(model_id)}};
  return std::nullopt;
}

ModelWritePlan plan_model_write(const std::optional<ConfigOptions>& options, std::string_view model_id) {
  ModelWritePlan plan;
  if (options) plan.targets = model_selection_config_targets(*options, model_id);
  plan.use_set_model = !plan.targets || plan.targets->size() < 2;
  return plan;
}

ModelWritePlan plan_model_write(const std::optional<ConfigOptions>& options, std::string_view model_id,
                                const std::optional<Json>& listed_models) {
  ModelWritePlan plan = plan_model_write(options, model_id);
  if (!plan.use_set_model || !plan.targets || plan.targets->empty() || !listed_models ||
      !listed_models->is_object())
    return plan;
  const auto list = listed_models->find("availableModels");
  if (list == listed_models->end() || !list->is_array() || list->empty()) return plan;
  const bool listed = std::any_of(list->begin(), list->end(),
                                  [&](const Json& m) { return text_member(m, "modelId") == model_id; });
  plan.use_set_model = listed;
  return plan;
}

ConfigOptions merge_config_options(const std::optional<ConfigOptions>& earlier, ConfigOptions later) {
  if (!earlier) return later;
  ConfigOptions out = *earlier;
  for (auto& option : later) {
    const auto id = text_member(option, "id");
    bool replaced = false;
    for (auto& existing : out)
      if (text_member(existing, "id") == id) {
        existing = option;
        replaced = true;
        break;
      }
    if (!replaced) out.push_back(std::move(option));
  }
  return out;
}

std::optional<ConfigOptions> decode_config_options(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  if (auto read = read_options(value)) return read;
  return read_options(keys_to_camel_case(value));
}

std::optional<ConfigOptions> extract_config_options_from_value(const Json& value) {
  if (auto list = decode_config_options(value)) return list;
  if (!value.is_object()) return std::nullopt;
  if (const auto it = value.find("config_options"); it != value.end()) return decode_config_options(*it);
  if (const auto it = value.find("configOptions"); it != value.end()) return decode_config_options(*it);
  return std::nullopt;
}

std::optional<Json> merge_config_option_values(const std::optional<Json>& stored, const Json& update) {
  auto incoming = extract_config_options_from_value(update);
  if (!incoming) return std::nullopt;
  std::optional<ConfigOptions> earlier;
  if (stored) earlier = extract_config_options_from_value(*stored);
  Json merged(merge_config_options(earlier, std::move(*incoming)));
  if (update.is_object()) {
    for (const char* key : {"config_options", "configOptions"}) {
      if (!update.contains(key)) continue;
      Json out = update;
      out[key] = std::move(merged);
      return out;
    }
  }
  return merged;
}

api_types::agent_discovery::AgentHandshake enrich_handshake_with_config_option_catalog(
    api_types::agent_discovery::AgentHandshake handshake) {
  if (!handshake.config_options) return handshake;
  const auto options = extract_config_options_from_value(*handshake.config_options);
  if (!options) return handshake;
  if (auto modes = derive_modes_from_config_options(*options)) {
    common::normalize_keys_to_snake_case(*modes);
    handshake.available_modes = std::move(*modes);
  }
  if (const auto models = derive_models_from_config_options(*options))
    handshake.available_models = common::record::write_json(map_sdk_model_to_payload(*models));
  return handshake;
}

HandshakeEnrichment handshake_enrichment() {
  HandshakeEnrichment enrichment;
  enrichment.merge_config_option_values = merge_config_option_values;
  enrichment.enrich_handshake_with_config_option_catalog = enrich_handshake_with_config_option_catalog;
  return enrichment;
}

std::string snake_to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool mark = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = common::text::decode_utf8(text, pos);
    const std::string_view piece = text.substr(pos, step.length);
    pos += step.length;
    if (piece == "_") {
      mark = true;
      continue;
    }
    if (mark && step.ok) {
      // Full upper-case mapping: a few characters become two or three.
      out += common::unicode::to_upper(piece);
    } else {
      out += piece;
    }
    mark = false;
  }
  return out;
}

Json keys_to_camel_case(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(keys_to_camel_case(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[snake_to_camel(k)] = keys_to_camel_case(v);
    return out;
  }
  return value;
}

}  // namespace mirbex::ai_agent::manager::acp
