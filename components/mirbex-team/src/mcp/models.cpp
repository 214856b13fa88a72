/*
 * Builds the {"agent_types": [...]} list that tells which agent types can join a team and which
 * models they offer. exec_list_models reads the filter and asks
 * TeamSessionService::list_models_from_db, which loads agent and provider rows and hands them to
 * build_list_models_from_rows. A service that is gone, a missing metadata repository or a failed
 * read of its rows leads to the fixed list of handle_team_list_models, which ignores the filter.
 * Malformed JSON in a row counts as absent, so one bad row doesn't fail the list.
 */
#include "mirbex/team/mcp/models.hpp"

#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/common/constants.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/team/mcp/dispatch.hpp"
#include "mirbex/team/mcp/tools.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team::mcp {

namespace asio = boost::asio;

namespace {

std::optional<Json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = common::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void collect_ids(const Json& list, Json& out) {
  for (const auto& item : list) {
    // Entries without a text id are skipped: [{"id":"a"},{"id":5},"b"] yields ["a"].
    if (item.is_object() && item.contains("id") && item["id"].is_string()) out.push_back(item["id"]);
  }
}

Json models_of(const db::AgentMetadataRow& row) {
  Json models = Json::array();
  auto value = parsed(row.available_models);
  if (!value) return models;
  if (value->is_object() && value->contains("available_models") && (*value)["available_models"].is_array()) {
    collect_ids((*value)["available_models"], models);
  }
  // A bare array is the second accepted form; without usable ids in either form the row keeps an
  // empty model list.
  if (models.empty() && value->is_array()) collect_ids(*value, models);
  return models;
}

bool team_capable(const db::AgentMetadataRow& row, const std::string& type) {
  // A policy can only grant: one that is unreadable or doesn't support teams leaves the decision
  // to the type and the capabilities.
  if (row.behavior_policy) {
    auto policy = common::record::read_text<api_types::agent_discovery::BehaviorPolicy>(*row.behavior_policy);
    if (policy && policy->supports_team) return true;
  }
  return common::is_team_capable(type, parsed(row.agent_capabilities));
}

}  // namespace

Json build_list_models_from_rows(const std::vector<db::AgentMetadataRow>& rows,
                                 const std::optional<std::string>& agent_type,
                                 const std::vector<std::string>& provider_models) {
  Json entries = Json::array();
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    // The backend name, when set, is the type that is reported and filtered on, so a filter equal
    // to agent_type misses a row with another backend.
    const std::string type = row.backend.value_or(row.agent_type);
    if (!team_capable(row, type)) continue;
    if (agent_type && type != *agent_type) continue;
    Json entry = Json::object();
    // Provider models stand in only for rows without a backend; with no provider models such a row
    // falls back to its own.
    if (!row.backend && !provider_models.empty()) {
      entry["models"] = provider_models;
    } else {
      entry["models"] = models_of(row);
    }
    entry["type"] = type;
    entries.push_back(std::move(entry));
  }
  Json list = Json::object();
  list["agent_types"] = std::move(entries);
  return list;
}

Json handle_team_list_models(const Json& /*arguments*/) {
  auto entry = [](const char* type, std::vector<std::string> models) {
    Json e = Json::object();
    e["models"] = std::move(models);
    e["type"] = type;
    return e;
  };
  Json list = Json::object();
  list["agent_types"] = Json::array();
  list["agent_types"].push_back(entry("claude", {"claude-sonnet-4", "claude-opus-4"}));
  list["agent_types"].push_back(entry("codex", {"codex-mini-latest"}));
  return list;
}

std::vector<std::string> collect_provider_models(const std::vector<db::Provider>& providers) {
  std::vector<std::string> names;
  for (const auto& provider : providers) {
    if (!provider.enabled) continue;
    auto list = common::json::parse(provider.models);
    if (!list || !list->is_array()) continue;
    // One member that isn't text drops that provider's whole list. A name offered by two providers
    // appears twice.
    const bool all_text =
        std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); });
    if (!all_text) continue;
    for (const auto& name : *list) names.push_back(name.get<std::string>());
  }
  return names;
}

asio::awaitable<std::string> exec_list_models(Json arguments, std::weak_ptr<TeamSessionService> service) {
  std::optional<std::string> filter;
  if (arguments.is_object() && arguments.contains("agent_type") && arguments["agent_type"].is_string()) {
    filter = arguments["agent_type"].get<std::string>();
  }
  std::string text;
  // The lock is held across the wait below, since list_models_from_db runs as a member of the
  // service.
  auto strong = service.lock();
  if (!strong) {
    text = pretty_json(handle_team_list_models(arguments));
    co_return text;
  }
  Json list;
  list = co_await strong->list_models_from_db(std::move(filter));
  text = pretty_json(list);
  co_return text;
}

}  // namespace mirbex::team::mcp

namespace mirbex::team {

boost::asio::awaitable<Json> TeamSessionService::list_models_from_db(
    std::optional<std::string> agent_type) const {
  Json out;
  if (!deps_.agent_metadata) {
    out = mcp::handle_team_list_models(Json::object());
    co_return out;
  }
  std::expected<std::vector<db::AgentMetadataRow>, db::DbError> rows;
  rows = co_await deps_.agent_metadata->list_all();
  if (!rows) {
    out = mcp::handle_team_list_models(Json::object());
    co_return out;
  }
  std::vector<std::string> provider_models;
  if (deps_.providers) {
    std::expected<std::vector<db::Provider>, db::DbError> providers;
    providers = co_await deps_.providers->list();
    // Failing to read the providers isn't fatal: the list stays empty and the rows show their own
    // models.
    if (providers) provider_models = mcp::collect_provider_models(*providers);
  }
  out = mcp::build_list_models_from_rows(*rows, agent_type, provider_models);
  co_return out;
}

}  // namespace mirbex::team
