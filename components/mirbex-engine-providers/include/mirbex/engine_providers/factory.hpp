#pragma once
// Builds the configured LLM client from the resolved engine configuration.
//
//   auto provider = create_provider(config, http);   // never fails
//
// Every client shares the process's one HttpClient and gets its own copy of
// the configuration's compatibility switches. The key, the endpoints and the
// credentials are only used, and so only refused, by the first request. The
// idle-read limit of the streams is the configuration's
// `stream_idle_timeout_secs` (provider_settings).

#include <memory>
#include <optional>
#include <string>

#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_config/resolve.hpp"
#include "mirbex/engine_providers/aws_credentials.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/engine_providers/vertex.hpp"

namespace mirbex::engine_providers {

// The outside hosts of the Bedrock and Vertex clients; the defaults are the
// services' own.
struct ProviderEndpoints {
  std::string bedrock;  // empty: "https://bedrock-runtime.{region}.amazonaws.com"
  AwsEndpoints aws;     // the Bedrock credential chain's services
  VertexEndpoints vertex;
};

// The default settings with the configuration's idle-read limit.
ProviderSettings provider_settings(const engine_config::Config& config);

std::shared_ptr<LlmProvider> create_provider(const engine_config::Config& config,
                                             std::shared_ptr<http::HttpClient> client);
// With settings (and endpoints) of the caller's: tests.
std::shared_ptr<LlmProvider> create_provider(const engine_config::Config& config,
                                             std::shared_ptr<http::HttpClient> client,
                                             ProviderSettings settings, ProviderEndpoints endpoints = {});

// The Bedrock region: the configured one, else AWS_REGION, else
// AWS_DEFAULT_REGION (each counts when set, even empty), else "us-east-1".
std::string bedrock_region(const std::optional<engine_config::BedrockConfig>& bedrock);

}  // namespace mirbex::engine_providers
