#pragma once
// The [auth] section (the engine's OAuth login endpoints) and the check for
// stored login credentials.

#include <string>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

std::string default_auth_url();
std::string default_token_url();
std::string default_client_id();  // "mirbex"

struct AuthConfig {
  std::string auth_url = default_auth_url();
  std::string token_url = default_token_url();
  std::string client_id = default_client_id();
  bool operator==(const AuthConfig&) const = default;
};
MIRBEX_RECORD_DECL(AuthConfig);

class OAuthManager {
 public:
  // Works out the token file: "auth.json" in the engine folder, else in the
  // relative folder "mirbex". Touches no file.
  explicit OAuthManager(AuthConfig config);

  // True when anything (a file or a folder) exists at the token file path.
  bool has_credentials() const;

  const AuthConfig& config() const { return config_; }
  const std::string& token_path() const { return token_path_; }

 private:
  AuthConfig config_;
  std::string token_path_;
};

}  // namespace mirbex::engine_config
