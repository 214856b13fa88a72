#pragma once
// Model lists of a provider: per platform a models endpoint (OpenAI-
// compatible, Anthropic, Gemini), Bedrock's ListInferenceProfiles, a key
// check or a fixed list; fallback lists where a models endpoint cannot be
// used; and, when asked, the base-URL auto-fix that tries eight API paths at
// once and reports the first that answers with a list.
//
//   POST /api/providers/fetch-models  a configuration not stored (masks of a
//                                     stored provider's secrets put back for
//                                     that provider's own platform and URL)
//   POST /api/providers/{id}/models   a stored provider, its key opened
//
// Every outgoing request has a 30 s limit; transport errors reach the client
// without the request's URL; nothing is written to the database.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/provider.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/system/aws_settings.hpp"
#include "mirbex/system/error.hpp"
#include "mirbex/system/provider.hpp"

namespace mirbex::system {

using api_types::provider::FetchModelsAnonymousRequest;
using api_types::provider::FetchModelsResponse;
using api_types::provider::ModelInfo;

// The input of one model-list fetch.
struct FetchConfig {
  std::string platform;  // compared exactly
  std::string base_url;  // as typed or stored
  std::string api_key;   // sent as it is
  std::optional<BedrockConfig> bedrock_config;
  bool try_fix = false;
};

namespace fetchers {

// Time-out: Timeout "Remote API request timed out"; else BadGateway
// "Remote API request failed: {error without its URL}".
SystemError remote_error(const http::ClientError& error, std::string_view url);
// Trailing "/" removed; "/v1" appended unless it then ends in "/v1".
std::string ensure_v1_path(std::string_view base_url);
std::vector<ModelInfo> minimax_models();
std::vector<ModelInfo> vertex_ai_models();
std::vector<ModelInfo> fallback_models(const std::vector<std::string_view>& names);
// Whether a failed fetch of `platform` may be auto-fixed.
bool may_fix(std::string_view platform);
// The eight candidates of the auto-fix, in order.
std::vector<std::string> fix_candidates(std::string_view base_url);

// One attempt by platform; the list or the error.
boost::asio::awaitable<SystemResult<std::vector<ModelInfo>>> fetch_for_platform(
    std::shared_ptr<http::HttpClient> client, FetchConfig config, AwsSettings aws);
// GET {base}/models with the bearer key; 30 s.
boost::asio::awaitable<SystemResult<std::vector<ModelInfo>>> fetch_openai_compatible(
    std::shared_ptr<http::HttpClient> client, std::string base_url, std::string api_key);

}  // namespace fetchers

// Blank platform "platform is required"; "bedrock" passes; blank base URL
// "baseUrl is required"; blank key "apiKey is required".
SystemResult<> validate_anonymous_request(const FetchModelsAnonymousRequest& request);

class ModelFetchService {
 public:
  ModelFetchService(std::shared_ptr<const db::IProviderRepository> repository,
                    const common::DataKey& data_key, std::shared_ptr<const ProviderService> providers,
                    std::shared_ptr<http::HttpClient> client, const AwsSettings& aws);
  ~ModelFetchService();

  // One attempt by platform; on failure with `try_fix` (and a platform that
  // may be fixed) the auto-fix; its failure returns the first attempt's error.
  boost::asio::awaitable<SystemResult<FetchModelsResponse>> fetch_with_config(FetchConfig config) const;
  // The stored provider's list: 404 "Provider {id} not found"; "API key is
  // empty" for a blank opened key (not for Bedrock, which lists through its
  // Bedrock settings).
  boost::asio::awaitable<SystemResult<FetchModelsResponse>> fetch_models(std::string id, bool try_fix) const;
  boost::asio::awaitable<SystemResult<FetchConfig>> load_provider_config(std::string id) const;
  // Stored secrets put back, the request checked, then fetch_with_config.
  boost::asio::awaitable<SystemResult<FetchModelsResponse>> fetch_models_anonymous(
      FetchModelsAnonymousRequest request) const;

 private:
  // The first candidate that answers with a list, with that candidate.
  boost::asio::awaitable<std::optional<FetchModelsResponse>> try_fix_url(std::string base_url,
                                                                         std::string api_key) const;

  std::shared_ptr<const db::IProviderRepository> repository_;
  common::DataKey data_key_;
  std::shared_ptr<const ProviderService> providers_;
  std::shared_ptr<http::HttpClient> client_;
  AwsSettings aws_;
};

}  // namespace mirbex::system
