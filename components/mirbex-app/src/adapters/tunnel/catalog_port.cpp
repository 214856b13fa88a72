// The lists phones choose from when they start a conversation: the
// assistants offered and the models of the enabled providers.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/assistant/error.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/db/repository/assistant.hpp"
#include "mirbex/db/repository/market.hpp"
#include "mirbex/system/provider.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/catalog.hpp"
#include "adapters/tunnel/engine_config.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/log.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::PortError;

// sort_order ascending; the more recently used first, used before never
// used; then the remote id byte by byte.
bool offered_before(const Offered& a, const Offered& b) {
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  if (a.last_used_at != b.last_used_at) {
    if (!a.last_used_at) return false;
    if (!b.last_used_at) return true;
    return *a.last_used_at > *b.last_used_at;
  }
  return a.remote_id < b.remote_id;
}

}  // namespace

std::vector<Listed> identified(const catalog::ModelKey& key,
                               const std::vector<system::ModelChoice>& choices) {
  std::map<std::string, std::pair<std::string, std::string>> given;
  std::set<std::string> collided;
  std::vector<Listed> out;
  for (const auto& choice : choices) {
    std::string id = key.model_id(choice.provider_id, choice.model);
    const auto seen = given.find(id);
    if (seen != given.end()) {
      if (seen->second != std::pair(choice.provider_id, choice.model)) collided.insert(id);
      continue;
    }
    given.emplace(id, std::pair(choice.provider_id, choice.model));
    out.push_back(Listed{std::move(id), choice.provider_id, choice.provider_name, choice.model});
  }
  if (!collided.empty()) {
    common::log_event(*adapters_logger(), spdlog::level::debug,
                      "models were given the same identifier; none of them is listed",
                      {{"identifiers", collided.size()}});
    std::erase_if(out, [&](const Listed& listed) { return collided.contains(listed.id); });
  }
  return out;
}

remote::PortTask<std::vector<Offered>> TunnelAdapters::offered_assistants(
    std::optional<std::string> lang) const {
  std::vector<Offered> out;
  if (engine_config::runs_unasked_from_start("default")) co_return out;
  std::expected<std::vector<api_types::assistant::AssistantResponse>, assistant::AssistantError> all;
  all = co_await parts_.assistants->list();
  if (!all) co_return std::unexpected(errors::catalog_error("assistant list"));
  for (auto& response : *all) {
    if (!response.enabled || response.preset_agent_type != "mirbex") continue;
    if (assistant::is_retired_builtin_id(response.id)) continue;
    if (parts_.market_installs) {
      std::expected<std::optional<db::MarketInstallRow>, db::DbError> install;
      install = co_await parts_.market_installs->get_install_by_assistant_key(response.id);
      if (!install) co_return std::unexpected(errors::catalog_error("market install"));
      if (install->has_value() && (install->value().status == "revoked" || install->value().pending_update))
        continue;
    }
    Offered offered;
    offered.last_used_at = response.last_used_at;
    offered.key = response.id;
    offered.remote_id = common::remote_safe_id(response.id);
    offered.name = catalog::in_lang(response.name_i18n, lang).value_or(response.name);
    auto description = catalog::in_lang(response.description_i18n, lang);
    offered.description = description ? std::move(description) : response.description;
    offered.sort_order = response.sort_order;
    out.push_back(std::move(offered));
  }
  std::stable_sort(out.begin(), out.end(), offered_before);
  co_return out;
}

remote::PortTask<ListedModels> TunnelAdapters::listed_models(std::optional<std::string> assistant_id) const {
  std::expected<std::vector<system::ModelChoice>, system::SystemError> choices;
  choices = co_await parts_.providers->model_choices();
  if (!choices) co_return std::unexpected(errors::catalog_error("model choices"));
  ListedModels out;
  out.models = identified(*parts_.model_key, *choices);
  if (!assistant_id) co_return out;

  remote::PortResult<std::vector<Offered>> offered;
  offered = co_await offered_assistants(std::nullopt);
  if (!offered) co_return std::unexpected(offered.error());
  const auto chosen = std::ranges::find(*offered, *assistant_id, &Offered::remote_id);
  if (chosen == offered->end()) co_return std::unexpected(PortError::NotFound);
  std::expected<std::optional<db::AssistantDefinitionRow>, db::DbError> definition;
  definition = co_await parts_.assistant_definitions->get_by_key(chosen->key);
  if (!definition) co_return std::unexpected(errors::catalog_error("assistant definition"));
  if (!definition->has_value()) co_return std::unexpected(PortError::NotFound);
  const db::AssistantDefinitionRow& policy = definition->value();
  if (policy.default_model_mode == "fixed") {
    const auto fixed = policy.default_model_value
                           ? std::ranges::find(out.models, *policy.default_model_value, &Listed::model_name)
                           : out.models.end();
    std::vector<Listed> kept;
    if (fixed != out.models.end()) kept.push_back(*fixed);
    out.models = std::move(kept);
    if (!out.models.empty()) out.default_id = out.models.front().id;
  } else if (policy.default_model_mode == "auto") {
    std::expected<std::optional<db::AssistantPreferenceRow>, db::DbError> preference;
    preference = co_await parts_.assistant_preferences->get(policy.definition_id);
    if (!preference) co_return std::unexpected(errors::catalog_error("assistant preference"));
    if (preference->has_value() && preference->value().last_model_id) {
      const auto last =
          std::ranges::find(out.models, *preference->value().last_model_id, &Listed::model_name);
      if (last != out.models.end()) out.default_id = last->id;
    }
  }
  co_return out;
}

remote::PortTask<std::vector<remote::catalog::Assistant>> TunnelAdapters::assistants(
    std::optional<std::string> lang) {
  remote::PortResult<std::vector<Offered>> offered;
  offered = co_await offered_assistants(std::move(lang));
  if (!offered) co_return std::unexpected(offered.error());
  std::vector<remote::catalog::Assistant> out;
  out.reserve(offered->size());
  for (const Offered& one : *offered) {
    std::optional<std::string_view> description;
    if (one.description) description = *one.description;
    out.push_back(remote::catalog::Assistant::make(one.remote_id, one.name, description));
  }
  co_return out;
}

remote::PortTask<remote::ModelCatalog> TunnelAdapters::models(std::optional<std::string> assistant_id) {
  remote::PortResult<ListedModels> listed;
  listed = co_await listed_models(std::move(assistant_id));
  if (!listed) co_return std::unexpected(listed.error());
  remote::ModelCatalog out;
  out.models.reserve(listed->models.size());
  for (const Listed& model : listed->models)
    out.models.push_back(remote::catalog::Model::make(model.id, model.model_name, model.provider_name));
  out.default_id = std::move(listed->default_id);
  co_return out;
}

}  // namespace mirbex::app::tunnel_adapters
