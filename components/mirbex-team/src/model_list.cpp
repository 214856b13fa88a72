/*
 * Answers which agent types can work in a team and which models each of them offers, as JSON of
 * the form `{"agent_types": [{"models": [...], "type": ...}]}`. Rows are filtered first, then each
 * remaining row takes its models either from the provider list passed in or from its own
 * advertised text. Text that cannot be parsed counts as missing and raises no error.
 */
#include "mirbex/team/model_list.hpp"

#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/repository/provider.hpp"

namespace mirbex::team {

namespace {

bool team_capable(const db::AgentMetadataRow& row, const std::string& type) {
  // A policy can only say yes here: one that is unreadable or does not set `supports_team` falls
  // through to the check on type and capabilities.
  if (row.behavior_policy) {
    auto policy = common::record::read_text<api_types::agent_discovery::BehaviorPolicy>(*row.behavior_policy);
    if (policy && policy->supports_team) return true;
  }
  std::optional<Json> capabilities;
  if (row.agent_capabilities) {
    auto parsed = common::json::parse(*row.agent_capabilities);
    if (parsed) capabilities = std::move(*parsed);
  }
  return common::is_team_capable(type, capabilities);
}

void take_model_ids(const Json& list, Json& out) {
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id != element.end() && id->is_string()) out.push_back(*id);
  }
}

// Accepts two shapes: `{"available_models": [{"id": "a"}, {"id": 5}]}` gives `["a"]`, and a bare
// `[{"id": "b"}]` gives `["b"]`.
Json advertised_models(const std::optional<std::string>& text) {
  Json out = Json::array();
  if (!text) return out;
  auto value = common::json::parse(*text);
  if (!value) return out;
  if (value->is_object()) {
    auto nested = value->find("available_models");
    if (nested != value->end() && nested->is_array()) take_model_ids(*nested, out);
  }
  if (out.empty() && value->is_array()) take_model_ids(*value, out);
  return out;
}

}  // namespace

Json build_list_models_from_rows(const std::vector<db::AgentMetadataRow>& rows,
                                 const std::optional<std::string>& agent_type,
                                 const std::vector<std::string>& provider_models) {
  Json entries = Json::array();
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    const std::string type = row.backend.value_or(row.agent_type);
    if (!team_capable(row, type)) continue;
    if (agent_type && type != *agent_type) continue;
    Json models = Json::array();
    // Provider models stand in only for a row without a backend of its own. With an empty provider
    // list, such a row falls back to what it advertises; the entry is kept even when that yields
    // no models.
    if (!row.backend && !provider_models.empty()) {
      for (const auto& model : provider_models) models.push_back(model);
    } else {
      models = advertised_models(row.available_models);
    }
    entries.push_back(Json{{"models", std::move(models)}, {"type", type}});
  }
  return Json{{"agent_types", std::move(entries)}};
}

Json handle_team_list_models(const Json& /*arguments*/) {
  return Json{
      {"agent_types",
       Json::array({Json{{"models", Json::array({"claude-sonnet-4", "claude-opus-4"})}, {"type", "claude"}},
                    Json{{"models", Json::array({"codex-mini-latest"})}, {"type", "codex"}}})}};
}

std::vector<std::string> collect_provider_models(const std::vector<db::Provider>& providers) {
  std::vector<std::string> out;
  for (const auto& provider : providers) {
    if (!provider.enabled) continue;
    auto models = common::json::parse(provider.models);
    if (!models || !models->is_array()) continue;
    std::vector<std::string> names;
    // A provider's list counts whole or not at all: `["a", "b"]` adds both names, `["a", 3]` adds
    // none, which is why the names are gathered apart first.
    bool all_texts = true;
    for (const auto& model : *models) {
      if (!model.is_string()) {
        all_texts = false;
        break;
      }
      names.push_back(model.get<std::string>());
    }
    if (all_texts) out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

}  // namespace mirbex::team
