#pragma once
// The client of the Anthropic Messages API.

#include <memory>
#include <string>

#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_providers {

class AnthropicProvider final : public LlmProvider {
 public:
  // Prompt caching starts on; the factory sets it from the configuration.
  AnthropicProvider(std::string api_key, std::string base_url, engine_config::ProviderCompat compat,
                    std::shared_ptr<http::HttpClient> client, ProviderSettings settings = {});

  void set_prompt_caching(bool on) { prompt_caching_ = on; }
  bool prompt_caching() const { return prompt_caching_; }

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override;

  // x-api-key, anthropic-version, content-type and, with prompt caching,
  // anthropic-beta; Connection when the key cannot be a header value.
  std::expected<http::Headers, ProviderError> build_headers() const;
  Json build_body(const LlmRequest& request) const;

 private:
  std::string api_key_;
  std::string base_url_;
  engine_config::ProviderCompat compat_;
  std::shared_ptr<http::HttpClient> client_;
  ProviderSettings settings_;
  bool prompt_caching_ = true;
};

}  // namespace mirbex::engine_providers
