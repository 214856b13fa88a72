/*
 * Reads the agent and the model chosen for a chat platform from the client preferences. The
 * service builds a key from the platform, fetches the row and hands its JSON text to
 * agent_config_of or model_config_of, which need no database. A failed read is returned as an
 * error, while a missing or unreadable value is not: the agent falls back to a default and the
 * model stays unset.
 */
#include "mirbex/channel/channel_settings.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/client_preference.hpp"

namespace mirbex::channel::channel_settings {
namespace {

using common::log_event;

// Text that does not parse becomes JSON null, which string_member treats like an object without
// the member.
Json stored_json_or_null(std::string_view stored) {
  auto parsed = common::json::parse(stored);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The pointer refers into value, so it must not outlive it; callers keep the parsed Json in a
// local for that reason. A member that is not a string counts as absent.
const std::string* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string agent_key(PluginType platform) {
  std::string key = "assistant.";
  key += to_string(platform);
  key += ".agent";
  return key;
}

std::string model_key(PluginType platform) {
  std::string key = "assistant.";
  key += to_string(platform);
  key += ".defaultModel";
  return key;
}

ResolvedAgentConfig default_agent_config() { return {"mirbex", std::nullopt}; }

// Names not listed here fall to "acp". Callers then keep the name itself as the backend, since the
// type alone no longer tells it.
std::string backend_to_agent_type(std::string_view backend) {
  if (backend == "mirbex" || backend == "tolv-cli") return "mirbex";
  if (backend == "remote" || backend == "nanobot" || backend == "openclaw-gateway")
    return std::string(backend);
  return "acp";
}

// An agent_type member is taken as it stands; otherwise the type is derived from backend. So
// {"backend":"x"} gives type "acp" with backend "x", and {"backend":"remote"} gives type "remote"
// without one. Unreadable text ends as "mirbex" with no backend, the same as default_agent_config.
ResolvedAgentConfig agent_config_of(std::string_view stored) {
  const Json value = stored_json_or_null(stored);
  const std::string* backend = string_member(value, "backend");
  if (const std::string* agent_type = string_member(value, "agent_type")) {
    ResolvedAgentConfig out{*agent_type, std::nullopt};
    if (out.agent_type == "acp" && backend != nullptr) out.backend = *backend;
    return out;
  }
  const std::string name = backend != nullptr ? *backend : std::string("mirbex");
  ResolvedAgentConfig out{backend_to_agent_type(name), std::nullopt};
  if (out.agent_type == "acp") out.backend = name;
  return out;
}

std::optional<ResolvedModelConfig> model_config_of(std::string_view stored) {
  const Json value = stored_json_or_null(stored);
  const std::string* id = string_member(value, "id");
  const std::string* use_model = string_member(value, "use_model");
  // Either a use_model or an id that is not empty is enough. With use_model alone the provider id
  // is empty; with an id alone the model keeps its default value.
  if (use_model == nullptr && (id == nullptr || id->empty())) return std::nullopt;
  ResolvedModelConfig out;
  out.provider_id = id != nullptr ? *id : std::string();
  if (use_model != nullptr) {
    out.model = *use_model;
    out.use_model = *use_model;
  }
  return out;
}

ProviderWithModel resolved_model_to_provider(const std::optional<ResolvedModelConfig>& config) {
  if (!config) return {};
  return {config->provider_id, config->model, config->use_model};
}

ChannelSettingsService::ChannelSettingsService(std::shared_ptr<const db::IClientPreferenceRepository> repo)
    : repo_(std::move(repo)) {}

boost::asio::awaitable<ChannelResult<ResolvedAgentConfig>> ChannelSettingsService::get_agent_config(
    PluginType platform) {
  std::vector<std::string> keys{agent_key(platform)};
  std::expected<std::vector<db::ClientPreference>, db::DbError> rows;
  rows = co_await repo_->get_by_keys(std::move(keys));
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  // No row means the platform was never configured, which is an answer and not an error.
  if (rows->empty()) co_return default_agent_config();
  const Json value = stored_json_or_null(rows->front().value);
  // Needed for the log line alone; agent_config_of parses the text again and decides by itself.
  const bool new_format = string_member(value, "agent_type") != nullptr;
  ResolvedAgentConfig out = agent_config_of(rows->front().value);
  log_event(*settings_logger(), spdlog::level::debug,
            new_format ? "resolved channel agent config (new format)"
                       : "resolved channel agent config (legacy format)",
            {{"platform", to_string(platform)},
             {"agent_type", out.agent_type},
             {"backend", out.backend ? std::string_view(*out.backend) : std::string_view()}});
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::optional<ResolvedModelConfig>>>
ChannelSettingsService::get_model_config(PluginType platform) {
  std::vector<std::string> keys{model_key(platform)};
  std::expected<std::vector<db::ClientPreference>, db::DbError> rows;
  rows = co_await repo_->get_by_keys(std::move(keys));
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::optional<ResolvedModelConfig> out;
  // A stored value that names neither model nor provider gives the same empty result as no row at
  // all.
  if (!rows->empty()) out = model_config_of(rows->front().value);
  if (out) {
    log_event(*settings_logger(), spdlog::level::debug, "resolved channel model config",
              {{"platform", to_string(platform)},
               {"provider_id", out->provider_id},
               {"use_model", out->use_model ? std::string_view(*out->use_model) : std::string_view()}});
  }
  co_return out;
}

}  // namespace mirbex::channel::channel_settings
