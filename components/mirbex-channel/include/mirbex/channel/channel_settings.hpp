#pragma once
// Which agent and which model the chats of a platform use, read from the
// client preferences "assistant.<platform>.agent" and
// "assistant.<platform>.defaultModel" on every call.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/error.hpp"
#include "mirbex/channel/types.hpp"

namespace mirbex::db {
class IClientPreferenceRepository;
}

namespace mirbex::channel::channel_settings {

struct ResolvedAgentConfig {
  std::string agent_type;
  std::optional<std::string> backend;  // only for "acp"

  bool operator==(const ResolvedAgentConfig&) const = default;
};

struct ResolvedModelConfig {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;

  bool operator==(const ResolvedModelConfig&) const = default;
};

struct ProviderWithModel {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;

  bool operator==(const ProviderWithModel&) const = default;
};

std::string agent_key(PluginType platform);
std::string model_key(PluginType platform);
ResolvedAgentConfig default_agent_config();
std::string backend_to_agent_type(std::string_view backend);
ProviderWithModel resolved_model_to_provider(const std::optional<ResolvedModelConfig>& config);
// The settings of one stored value (text that is not JSON counts as null).
ResolvedAgentConfig agent_config_of(std::string_view stored);
std::optional<ResolvedModelConfig> model_config_of(std::string_view stored);

class ChannelSettingsService {
 public:
  explicit ChannelSettingsService(std::shared_ptr<const db::IClientPreferenceRepository> repo);

  boost::asio::awaitable<ChannelResult<ResolvedAgentConfig>> get_agent_config(PluginType platform);
  boost::asio::awaitable<ChannelResult<std::optional<ResolvedModelConfig>>> get_model_config(
      PluginType platform);

 private:
  std::shared_ptr<const db::IClientPreferenceRepository> repo_;
};

}  // namespace mirbex::channel::channel_settings
