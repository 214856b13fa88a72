// One model-list attempt per platform, the fixed and fallback lists, and the
// helpers that the auto-fix and the stored-provider route share.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/system/model_fetcher.hpp"
#include "outbound.hpp"

namespace asio = boost::asio;

namespace mirbex::system::fetchers {

namespace {

constexpr std::chrono::milliseconds kListLimit = std::chrono::seconds(30);

constexpr std::array<std::string_view, 2> kGeminiFallback = {"gemini-2.5-pro", "gemini-2.5-flash"};
constexpr std::array<std::string_view, 3> kAnthropicFallback = {
    "claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"};
constexpr std::array<std::string_view, 2> kDashscopeCoding = {"qwen-coder-plus", "qwen-coder-turbo"};

constexpr std::array<std::string_view, 8> kFixSuffixes = {
    "/v1", "/api/v1", "/openai/v1",   "/compatible-mode/v1",
    "/v2", "/api/v3", "/api/paas/v4", "/compatibility/v1"};
constexpr std::array<std::string_view, 7> kNeverFixed = {
    "claude", "gemini", "bedrock", "minimax", "anthropic", "vertex-ai", "dashscope-coding"};

template <std::size_t N>
std::vector<ModelInfo> list_of(const std::array<std::string_view, N>& names) {
  return fallback_models(std::vector<std::string_view>(names.begin(), names.end()));
}

bool success(int status) { return status >= 200 && status <= 299; }

// The Anthropic and Gemini lists: their fallback on a transport failure or a
// status outside 2xx.
struct VendorList {
  std::string_view vendor;  // "Anthropic", "Gemini"
  bool gemini = false;
};

asio::awaitable<SystemResult<std::vector<ModelInfo>>> vendor_list(std::shared_ptr<http::HttpClient> client,
                                                                  http::ClientRequest request,
                                                                  VendorList vendor,
                                                                  std::vector<ModelInfo> fallback) {
  const std::string url = request.url;
  std::expected<http::ClientReply, http::ClientError> reply;
  reply = co_await client->fetch(std::move(request), outbound::kBodyLimit);
  if (!reply) {
    model_fetcher_logger()->warn("{} models API unreachable, using fallback list error={}", vendor.vendor,
                                 outbound::without_url(reply.error(), url));
    co_return fallback;
  }
  if (!success(reply->status)) {
    model_fetcher_logger()->warn("{} models API failed, using fallback list status={}", vendor.vendor,
                                 outbound::status_text(reply->status));
    co_return fallback;
  }
  auto names = vendor.gemini ? outbound::read_gemini_list(reply->body) : outbound::read_id_list(reply->body);
  if (!names)
    co_return std::unexpected(SystemError::BadGateway(
        fmt::format("Failed to parse {} response: {}", vendor.vendor, names.error())));
  co_return outbound::as_models(std::move(*names));
}

// ListInferenceProfiles: the ids that begin with "anthropic.claude".
struct InferenceProfileSummary {
  std::string inferenceProfileId;
};
MIRBEX_RECORD_DECL(InferenceProfileSummary);
MIRBEX_RECORD(InferenceProfileSummary, MIRBEX_FIELD(inferenceProfileId));

struct InferenceProfiles {
  std::vector<InferenceProfileSummary> inferenceProfileSummaries;
};
MIRBEX_RECORD_DECL(InferenceProfiles);
MIRBEX_RECORD(InferenceProfiles, MIRBEX_FIELD(inferenceProfileSummaries).default_value());

asio::awaitable<SystemResult<std::vector<ModelInfo>>> fetch_bedrock(std::shared_ptr<http::HttpClient> client,
                                                                    std::optional<BedrockConfig> config,
                                                                    AwsSettings aws) {
  using api_types::provider::BedrockAuthMethod;
  if (!config) co_return std::unexpected(SystemError::BadRequest("Bedrock requires bedrockConfig"));
  engine_providers::AwsCredentials source;
  if (config->auth_method == BedrockAuthMethod::Profile) {
    source = engine_providers::aws_credentials::Profile{config->profile.value_or("default")};
  } else {
    if (!config->access_key_id) co_return std::unexpected(SystemError::BadRequest("accessKeyId is required"));
    if (!config->secret_access_key)
      co_return std::unexpected(SystemError::BadRequest("secretAccessKey is required"));
    source = engine_providers::aws_credentials::StaticKeys{*config->access_key_id, *config->secret_access_key,
                                                           std::nullopt};
  }
  std::expected<std::string, outbound::AwsCallError> body;
  body = co_await outbound::bedrock_get(std::move(client), std::move(aws), config->region, std::move(source),
                                        "zaredo", "/inference-profiles", kListLimit);
  if (!body) {
    model_fetcher_logger()->warn("Bedrock inference profiles failed error={}", body.error().detail);
    co_return std::unexpected(
        SystemError::BadGateway("Bedrock API error: " + std::string(body.error().kind_text())));
  }
  auto profiles = common::record::read_text<InferenceProfiles>(*body);
  if (!profiles) {
    model_fetcher_logger()->warn("Bedrock inference profiles unreadable error={}", profiles.error().message);
    co_return std::unexpected(SystemError::BadGateway("Bedrock API error: response error"));
  }
  std::vector<std::string> ids;
  for (auto& summary : profiles->inferenceProfileSummaries)
    if (summary.inferenceProfileId.starts_with("anthropic.claude"))
      ids.push_back(std::move(summary.inferenceProfileId));
  co_return outbound::as_models(std::move(ids));
}

asio::awaitable<SystemResult<std::vector<ModelInfo>>> check_dashscope_key(
    std::shared_ptr<http::HttpClient> client, std::string base_url, std::string key) {
  http::ClientRequest request =
      outbound::get(outbound::trim_slashes(base_url) + "/chat/completions", kListLimit);
  request.method = "POST";
  request.headers.add("authorization", "Bearer " + key);
  request.headers.add("content-type", "application/json");
  request.body = R"({"model":"qwen-coder-plus","messages":[{"role":"user","content":"hi"}],"max_tokens":1})";
  const std::string url = request.url;
  std::expected<http::ClientResponse, http::ClientError> response;
  response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(remote_error(response.error(), url));
  const int status = response->status();
  response->cancel();
  if (status >= 400 && status <= 499)
    co_return std::unexpected(
        SystemError::BadGateway("Dashscope API key validation failed: " + outbound::status_text(status)));
  co_return list_of(kDashscopeCoding);
}

}  // namespace

SystemError remote_error(const http::ClientError& error, std::string_view url) {
  switch (error.kind) {
    case http::ClientErrorKind::Timeout:
    case http::ClientErrorKind::IdleTimeout:
    case http::ClientErrorKind::ConnectTimeout:
      return SystemError::Timeout("Remote API request timed out");
    default:
      return SystemError::BadGateway("Remote API request failed: " + outbound::without_url(error, url));
  }
}

std::string ensure_v1_path(std::string_view base_url) {
  std::string base = outbound::trim_slashes(base_url);
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

std::vector<ModelInfo> minimax_models() {
  return list_of(std::array<std::string_view, 3>{"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"});
}

std::vector<ModelInfo> vertex_ai_models() {
  return list_of(std::array<std::string_view, 2>{"gemini-2.5-pro", "gemini-2.5-flash"});
}

std::vector<ModelInfo> fallback_models(const std::vector<std::string_view>& names) {
  std::vector<ModelInfo> models;
  models.reserve(names.size());
  for (const auto name : names) models.push_back({std::string(name), std::nullopt});
  return models;
}

bool may_fix(std::string_view platform) {
  for (const auto never : kNeverFixed)
    if (platform == never) return false;
  return true;
}

std::vector<std::string> fix_candidates(std::string_view base_url) {
  const std::string base = outbound::trim_slashes(base_url);
  std::vector<std::string> candidates;
  candidates.reserve(kFixSuffixes.size());
  for (const auto suffix : kFixSuffixes) candidates.push_back(base + std::string(suffix));
  return candidates;
}

asio::awaitable<SystemResult<std::vector<ModelInfo>>> fetch_openai_compatible(
    std::shared_ptr<http::HttpClient> client, std::string base_url, std::string api_key) {
  if (!client)
    co_return std::unexpected(SystemError::BadGateway("Remote API request failed: no HTTP client"));
  http::ClientRequest request = outbound::get(outbound::trim_slashes(base_url) + "/models", kListLimit);
  request.headers.add("authorization", "Bearer " + api_key);
  const std::string url = request.url;
  std::expected<http::ClientReply, http::ClientError> reply;
  reply = co_await client->fetch(std::move(request), outbound::kBodyLimit);
  if (!reply) {
    if (reply.error().kind == http::ClientErrorKind::TooLarge)
      co_return std::unexpected(
          SystemError::BadGateway("Failed to parse models response: the body is too large"));
    co_return std::unexpected(remote_error(reply.error(), url));
  }
  if (!success(reply->status))
    co_return std::unexpected(
        SystemError::BadGateway("Remote API returned " + outbound::status_text(reply->status)));
  auto ids = outbound::read_id_list(reply->body);
  if (!ids)
    co_return std::unexpected(SystemError::BadGateway("Failed to parse models response: " + ids.error()));
  co_return outbound::as_models(std::move(*ids));
}

asio::awaitable<SystemResult<std::vector<ModelInfo>>> fetch_for_platform(
    std::shared_ptr<http::HttpClient> client, FetchConfig config, AwsSettings aws) {
  const std::string& platform = config.platform;
  if (platform == "minimax") co_return minimax_models();
  if (platform == "vertex-ai") co_return vertex_ai_models();
  if (!client)
    co_return std::unexpected(SystemError::BadGateway("Remote API request failed: no HTTP client"));
  if (platform == "bedrock")
    co_return co_await fetch_bedrock(std::move(client), std::move(config.bedrock_config), std::move(aws));
  if (platform == "gemini") {
    auto request = outbound::get(
        outbound::trim_slashes(config.base_url) + "/v1beta/models?key=" + config.api_key, kListLimit);
    // Named before the await: GCC 12 rule 1 (task.hpp).
    const VendorList vendor{"Gemini", true};
    co_return co_await vendor_list(std::move(client), std::move(request), vendor, list_of(kGeminiFallback));
  }
  if (platform == "claude" || platform == "anthropic") {
    auto request = outbound::get(outbound::trim_slashes(config.base_url) + "/v1/models", kListLimit);
    request.headers.add("x-api-key", config.api_key);
    request.headers.add("anthropic-version", "2023-06-01");
    const VendorList vendor{"Anthropic", false};
    co_return co_await vendor_list(std::move(client), std::move(request), vendor, list_of(kAnthropicFallback));
  }
  if (platform == "dashscope-coding")
    co_return co_await check_dashscope_key(std::move(client), std::move(config.base_url),
                                           std::move(config.api_key));
  if (platform == "new-api")
    co_return co_await fetch_openai_compatible(std::move(client), ensure_v1_path(config.base_url),
                                               std::move(config.api_key));
  co_return co_await fetch_openai_compatible(std::move(client), std::move(config.base_url),
                                             std::move(config.api_key));
}

}  // namespace mirbex::system::fetchers
