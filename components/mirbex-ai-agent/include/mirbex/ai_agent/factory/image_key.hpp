#pragma once
// The key of the built-in image-generation MCP server ("mirbex-image-
// generation", stored with the built-in mark). The provider's sealed key is
// handed to a launch, as MIRBEX_IMG_API_KEY, only when the launch is exactly
// the stored built-in server (same program and arguments after command
// resolution) and only for the provider its environment names and describes
// (id, platform, base URL). In every other case the launch proceeds without
// the key and a warning names the reason. The launch is also told where to
// report its token usage (this server's loopback record route).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/factory/mcp_server.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/repository/mcp_server.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/engine_config/config.hpp"

namespace mirbex::ai_agent::factory {

inline constexpr std::string_view kImageServerName = "mirbex-image-generation";

// In the order of the checks: 0 to 3 mean the launch is not the stored
// built-in server, 4 to 10 that it is and only its provider is at fault.
enum class WithholdReason : std::uint8_t {
  NoStoredServer,
  StoredServerUnreadable,
  StoredServerOff,
  LaunchDiffers,
  NoProviderNamed,
  ProviderMissing,
  ProviderUnreadable,
  PlatformDiffers,
  BaseUrlDiffers,
  KeyUnopenable,
  NoKey,
};
std::string_view reason_text(WithholdReason reason);

struct ImageKeyVerdict {
  enum class Kind : std::uint8_t { Grant, Withhold, NotBuiltin };
  Kind kind = Kind::Withhold;
  std::string key;  // Grant only
  WithholdReason reason = WithholdReason::NoStoredServer;

  static ImageKeyVerdict grant(std::string key) { return {Kind::Grant, std::move(key), {}}; }
  static ImageKeyVerdict withhold(WithholdReason reason) { return {Kind::Withhold, {}, reason}; }
  static ImageKeyVerdict not_builtin() { return {Kind::NotBuiltin, {}, {}}; }
};

enum class UsageEnvChange : std::uint8_t { Set, Clear, Leave };

inline constexpr std::string_view kImageUsageVars[] = {"MIRBEX_IMG_USAGE_URL", "MIRBEX_IMG_USAGE_TOKEN",
                                                       "MIRBEX_IMG_CONVERSATION_ID"};
inline constexpr std::string_view kImageKeyVar = "MIRBEX_IMG_API_KEY";

class ImageKeySource {
 public:
  ImageKeySource(std::shared_ptr<const db::IProviderRepository> providers, common::DataKey data_key,
                 std::string usage_token, std::uint16_t usage_port,
                 std::shared_ptr<const db::IMcpServerRepository> servers)
      : providers_(std::move(providers)),
        data_key_(data_key),
        usage_token_(std::move(usage_token)),
        usage_port_(usage_port),
        servers_(std::move(servers)) {}

  // Never fails: every failure is a withholding reason.
  boost::asio::awaitable<ImageKeyVerdict> verdict(std::string command, std::vector<std::string> args,
                                                  std::map<std::string, std::string> env) const;
  static UsageEnvChange usage_env(const ImageKeyVerdict& verdict);
  // The three usage variables, in their order.
  std::vector<EnvPair> usage_vars(std::string_view conversation_id) const;

 private:
  std::shared_ptr<const db::IProviderRepository> providers_;
  common::DataKey data_key_;
  std::string usage_token_;
  std::uint16_t usage_port_;
  std::shared_ptr<const db::IMcpServerRepository> servers_;
};

// WARN "image_key: image generation server launched without a provider key".
void warn_withheld(std::string_view conversation_id, WithholdReason reason);

// Every stdio entry named kImageServerName, each judged on its own.
boost::asio::awaitable<void> apply_to_acp_servers(const ImageKeySource& source,
                                                  std::vector<AcpMcpServer>& servers,
                                                  std::string conversation_id);
// The stdio entry named kImageServerName of an engine's server map.
boost::asio::awaitable<void> apply_to_engine_servers(
    const ImageKeySource& source, std::map<std::string, engine_config::McpServerConfig>& servers,
    std::string conversation_id);

}  // namespace mirbex::ai_agent::factory
