#pragma once
// Can a stored provider serve a model right now? Models a chat turn cannot
// exercise (embeddings, images, speech, moderation, video, Responses-only
// models) are probed with one direct request to an OpenAI-compatible endpoint
// beside the chat endpoint; every other model with one turn of the built-in
// engine, configured for that provider and model, with no tools, no MCP
// servers and no project configuration, in an empty temporary folder.
//
// An unhealthy provider is a successful answer that says so, with one of
// twelve error kinds read from the failure text. Only a malformed request, an
// unknown provider and internal faults are errors. Nothing is stored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/task_config.hpp"
#include "mirbex/api_types/provider.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/models/provider.hpp"
#include "mirbex/db/repository/provider.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::ai_agent {

using api_types::provider::HealthStatus;
using api_types::provider::ProviderHealthCheckErrorKind;
using api_types::provider::ProviderHealthCheckRequest;
using api_types::provider::ProviderHealthCheckResponse;

enum class ProbeKind : std::uint8_t { Chat, Embedding, ModelInfo, Responses };
std::string_view probe_kind_name(ProbeKind kind);

struct ProviderHealthSettings {
  // The origin used for OpenAI providers without a base URL.
  std::string openai_origin = "https://api.openai.com";
  // The limit of one direct request and of the engine turn.
  std::chrono::milliseconds probe_limit{std::chrono::seconds(30)};
};

inline constexpr std::string_view kProbeSystemPrompt =
    "You are a provider health probe. Reply with exactly OK and do not use tools.";
inline constexpr std::size_t kProviderErrorBodyLimit = 600;

bool is_responses_only_model(std::string_view model);
// The URL of endpoint `name` beside the chat endpoint; none when the stored
// URL is a complete endpoint URL.
std::optional<std::string> sibling_endpoint(const std::optional<std::string>& base_url,
                                            const MirbexCompatOverrides& compat, std::string_view name,
                                            std::string_view openai_origin);
ProbeKind classify_probe_kind(std::string_view provider_kind, std::string_view model,
                              const std::optional<std::string>& base_url, const MirbexCompatOverrides& compat,
                              std::string_view openai_origin);
ProviderHealthCheckErrorKind classify_error_kind(std::string_view message);
std::optional<std::uint16_t> http_status_of(std::string_view message);
ProviderHealthCheckResponse unhealthy_response(std::string provider_id, std::string platform,
                                               std::string model, std::chrono::nanoseconds elapsed,
                                               std::string message, std::optional<std::string> timeout_stage);

class ProviderHealthCheckService {
 public:
  ProviderHealthCheckService(std::filesystem::path data_dir,
                             std::shared_ptr<const db::IProviderRepository> providers,
                             common::DataKey data_key, std::shared_ptr<http::HttpClient> http,
                             ProviderHealthSettings settings = {});

  boost::asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>> health_check(
      ProviderHealthCheckRequest request) const;
  std::expected<MirbexResolvedConfig, AgentError> resolve_probe_config(const db::Provider& provider,
                                                                       const std::string& model) const;

 private:
  boost::asio::awaitable<ProviderHealthCheckResponse> run_direct_probe(const db::Provider& provider,
                                                                       const MirbexResolvedConfig& config,
                                                                       ProbeKind kind) const;
  boost::asio::awaitable<ProviderHealthCheckResponse> run_probe(const db::Provider& provider,
                                                                MirbexResolvedConfig config) const;

  std::filesystem::path data_dir_;
  std::shared_ptr<const db::IProviderRepository> providers_;
  common::DataKey data_key_;
  std::shared_ptr<http::HttpClient> http_;
  ProviderHealthSettings settings_;
};

}  // namespace mirbex::ai_agent
