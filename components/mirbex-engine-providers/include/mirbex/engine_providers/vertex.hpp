#pragma once
// The Google Vertex client: Anthropic models behind `streamRawPredict`, with
// OAuth 2.0 access tokens from a service-account key (the RS256 JWT bearer
// grant) or from the user's application-default credentials (the refresh
// grant), cached until 60 seconds before their expiry.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_providers {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri;
};
MIRBEX_RECORD_DECL(ServiceAccountKey);

struct AdcCredentials {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};
MIRBEX_RECORD_DECL(AdcCredentials);

struct GoogleTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 3600;
};
MIRBEX_RECORD_DECL(GoogleTokenResponse);

struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
};
MIRBEX_RECORD_DECL(JwtClaims);

// The compact RS256 JSON Web Token of `claims` signed with the PEM RSA key;
// an error text naming the failed step ("Invalid RSA key: ...", "JWT encode error: ...").
std::expected<std::string, std::string> sign_rs256_jwt(const JwtClaims& claims,
                                                       std::string_view private_key_pem);

// The outside hosts of the client; tests point them at loopback stand-ins.
struct VertexEndpoints {
  std::string api_root = "https://{region}-aiplatform.googleapis.com";  // "{region}" is replaced
  std::string token_url = "https://oauth2.googleapis.com/token";        // the refresh grant's endpoint
  std::string scope = "https://www.googleapis.com/auth/cloud-platform";
  // The application-default credentials file; default
  // ~/.config/gcloud/application_default_credentials.json.
  std::optional<std::string> adc_file;
};

class VertexProvider final : public LlmProvider {
 public:
  VertexProvider(std::string project_id, std::string region, std::optional<std::string> credentials_file,
                 bool prompt_caching, engine_config::ProviderCompat compat,
                 std::shared_ptr<http::HttpClient> client, ProviderSettings settings = {},
                 VertexEndpoints endpoints = {});

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override;

  Json build_body(const LlmRequest& request) const;
  std::string url(std::string_view model) const;
  const std::string& project_id() const { return project_id_; }
  const std::string& region() const { return region_; }
  const std::optional<std::string>& credentials_file() const { return credentials_file_; }

  // The bearer token of one request: the cached one while it has more than
  // 60 seconds left, else a fresh one.
  boost::asio::awaitable<std::expected<std::string, ProviderError>> get_access_token();

 private:
  boost::asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, ProviderError>> fetch_token();

  struct CachedToken {
    std::string token;
    std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  };

  std::string project_id_;
  std::string region_;
  std::optional<std::string> credentials_file_;  // none: application-default credentials
  bool prompt_caching_;
  engine_config::ProviderCompat compat_;
  std::shared_ptr<http::HttpClient> client_;
  ProviderSettings settings_;
  VertexEndpoints endpoints_;
  std::mutex token_mu_;
  std::optional<CachedToken> token_cache_;
};

}  // namespace mirbex::engine_providers
