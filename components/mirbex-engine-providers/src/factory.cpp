/*
 * Turns a configuration into the one LlmProvider it asks for. The short create_provider derives
 * the settings from the configuration and passes on to the long one, whose switch picks the class
 * and fills in defaults for missing Bedrock or Vertex sections. Only those two take endpoints from
 * the caller; the Anthropic and OpenAI clients use config.base_url. The HTTP client is moved into
 * whichever provider is built.
 */
#include "mirbex/engine_providers/factory.hpp"

#include <algorithm>
#include <cstdlib>

#include "mirbex/engine_providers/anthropic.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/engine_providers/openai.hpp"

namespace mirbex::engine_providers {

// The configuration wins, then AWS_REGION, then AWS_DEFAULT_REGION; the fixed region is the answer
// when none of them is set.
std::string bedrock_region(const std::optional<engine_config::BedrockConfig>& bedrock) {
  if (bedrock && bedrock->region) return *bedrock->region;
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    if (const char* value = std::getenv(name)) return value;
  return "us-east-1";
}

ProviderSettings provider_settings(const engine_config::Config& config) {
  // A day at most keeps the milliseconds far from overflowing.
  constexpr std::uint64_t kLongestIdleSecs = 24 * 60 * 60;
  ProviderSettings settings;
  // Zero stands for the built-in default, not for no timeout. The cap applies to either value:
  // 100000 seconds become 86400.
  const std::uint64_t secs = config.stream_idle_timeout_secs == 0
                                 ? engine_config::Config{}.stream_idle_timeout_secs
                                 : config.stream_idle_timeout_secs;
  settings.idle_timeout = std::chrono::seconds(std::min(secs, kLongestIdleSecs));
  return settings;
}

std::shared_ptr<LlmProvider> create_provider(const engine_config::Config& config,
                                             std::shared_ptr<http::HttpClient> client) {
  return create_provider(config, std::move(client), provider_settings(config));
}

std::shared_ptr<LlmProvider> create_provider(const engine_config::Config& config,
                                             std::shared_ptr<http::HttpClient> client,
                                             ProviderSettings settings, ProviderEndpoints endpoints) {
  using engine_config::ProviderKind;
  switch (config.provider_kind) {
    case ProviderKind::Anthropic: {
      auto provider = std::make_shared<AnthropicProvider>(config.api_key, config.base_url, config.compat,
                                                          std::move(client), settings);
      provider->set_prompt_caching(config.prompt_caching);
      return provider;
    }
    case ProviderKind::OpenAI:
      return std::make_shared<OpenAIProvider>(config.api_key, config.base_url, config.compat,
                                              std::move(client), settings);
    case ProviderKind::Bedrock:
      return std::make_shared<BedrockProvider>(
          bedrock_region(config.bedrock),
          credentials_from_config(config.bedrock.value_or(engine_config::BedrockConfig{})),
          config.prompt_caching, config.compat, std::move(client), settings, std::move(endpoints.bedrock),
          std::move(endpoints.aws));
    case ProviderKind::Vertex: {
      // An absent section is treated as an empty one, so the defaults below apply in both cases.
      const auto vertex = config.vertex.value_or(engine_config::VertexConfig{});
      return std::make_shared<VertexProvider>(
          vertex.project_id.value_or(""), vertex.region.value_or("us-central1"), vertex.credentials_file,
          config.prompt_caching, config.compat, std::move(client), settings, std::move(endpoints.vertex));
    }
  }
  // Each case above returns, so this is reached only by a provider_kind that matches none of them.
  return std::make_shared<AnthropicProvider>(config.api_key, config.base_url, config.compat,
                                             std::move(client), settings);
}

}  // namespace mirbex::engine_providers
