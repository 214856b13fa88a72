#pragma once
// What the model fetcher, the protocol detection, the Bedrock calls and the
// update check share about their outgoing requests: base URLs, status texts,
// transport errors without the request's URL, the model-list answers and
// AWS requests signed with the engine's signer and credential chain.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/provider.hpp"
#include "mirbex/engine_providers/aws_credentials.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/system/aws_settings.hpp"

namespace mirbex::system::outbound {

// The most of a model list, release page or AWS answer that is read.
inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// `url` without its trailing "/" characters (only "/").
std::string trim_slashes(std::string_view url);
// "401 Unauthorized": the status and its reason phrase.
std::string status_text(int status);
// The transport error's text with every occurrence of `url` (and of its
// query, which may carry a key) taken out.
std::string without_url(const http::ClientError& error, std::string_view url);
// A GET with one time limit for the whole exchange.
http::ClientRequest get(std::string url, std::chrono::milliseconds limit);

// ---- the model lists of the three wire formats

// {"data": [{"id"}]}: OpenAI-compatible and Anthropic.
std::expected<std::vector<std::string>, std::string> read_id_list(std::string_view body);
// {"models": [{"name"}]}: Gemini, each name without a leading "models/".
std::expected<std::vector<std::string>, std::string> read_gemini_list(std::string_view body);

std::vector<api_types::provider::ModelInfo> as_models(std::vector<std::string> names);

// ---- AWS

using system::AwsSettings;

// The Bedrock control plane's root for `region`; none for a region that is
// no AWS region name (letters, digits and "-").
std::optional<std::string> bedrock_root(const AwsSettings& settings, std::string_view region);

// Why a signed call failed, by the AWS SDK's five kinds.
struct AwsCallError {
  enum class Kind { Construction, Timeout, Dispatch, Response, Service };
  Kind kind = Kind::Dispatch;
  std::string detail;  // for the log: never the credentials
  int status = 0;      // with Service

  // "failed to construct request", "request has timed out", "dispatch
  // failure", "response error", "service error".
  std::string_view kind_text() const;
};

// One SigV4-signed GET to the Bedrock control plane ("bedrock" service) at
// `path` (no query), credentials from `source`. The body of a 2xx answer.
boost::asio::awaitable<std::expected<std::string, AwsCallError>> bedrock_get(
    std::shared_ptr<http::HttpClient> client, AwsSettings settings, std::string region,
    engine_providers::AwsCredentials source, std::string static_provider_name, std::string path,
    std::chrono::milliseconds limit);

}  // namespace mirbex::system::outbound
