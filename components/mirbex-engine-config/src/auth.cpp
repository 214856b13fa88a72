#include "mirbex/engine_config/auth.hpp"

#include <sys/stat.h>

#include "mirbex/engine_config/config.hpp"

namespace mirbex::engine_config {

std::string default_auth_url() { return "https://console.anthropic.com/oauth"; }
std::string default_token_url() { return "https://console.anthropic.com/oauth/token"; }
std::string default_client_id() { return "mirbex"; }

OAuthManager::OAuthManager(AuthConfig config) : config_(std::move(config)) {
  const auto dir = app_config_dir();
  token_path_ = (dir.has_value() ? *dir : std::string("mirbex")) + "/auth.json";
}

bool OAuthManager::has_credentials() const {
  struct stat st {};
  return ::stat(token_path_.c_str(), &st) == 0;
}

}  // namespace mirbex::engine_config
