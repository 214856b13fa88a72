#pragma once
// The AWS Bedrock client: credentials per request (static keys, or the chain
// of aws_credentials.hpp for a named profile or the default chain), Signature
// Version 4 signing and the AWS event-stream decoder of the streamed answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/compat.hpp"
#include "mirbex/engine_config/config.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/aws_credentials.hpp"
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_providers {

// ---- Signature Version 4 ----------------------------------------------------

struct SigV4Request {
  std::string method;
  std::string url;  // scheme, host[:port], path; no query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload;
};

// The headers to add to the request: x-amz-date, x-amz-content-sha256,
// x-amz-security-token (with a session token) and authorization.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sigv4_sign(
    const SigV4Request& request, const ResolvedCredentials& credentials, std::string_view region,
    std::string_view service, std::time_t now);

// ---- AWS event stream -------------------------------------------------------

struct AwsFrame {
  std::optional<std::string_view> payload;  // none when the lengths leave no room
  std::uint32_t total_length = 0;
};

// The first frame of `buffer`: nothing while it is incomplete; an error when
// its announced length is below 4 bytes (it cannot be stepped over) or above
// kEventFrameLimit. A frame of 4 to 15 bytes has no payload.
std::expected<std::optional<AwsFrame>, std::string> parse_aws_event(std::string_view buffer);

// Decodes frames from a body read in pieces and feeds their events to the
// Anthropic-format parser. feed() appends the events of every whole frame; an
// error for an undecodable frame length or a frame above the limit (the
// stream cannot go on), or tool input beyond its limit. The buffer holds at
// most one frame and the piece that completed it.
class AwsEventStreamReader {
 public:
  std::expected<void, std::string> feed(std::string_view bytes, std::vector<LlmEvent>& out);
  anthropic_shared::StreamState& state() { return state_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  anthropic_shared::StreamState state_;
};

class BedrockProvider final : public LlmProvider {
 public:
  // `endpoint`: the service root, "https://bedrock-runtime.{region}.amazonaws.com"
  // when empty ("{region}" is replaced by the region); `aws`: the credential
  // chain's network sources.
  BedrockProvider(std::string region, AwsCredentials credentials, bool prompt_caching,
                  engine_config::ProviderCompat compat, std::shared_ptr<http::HttpClient> client,
                  ProviderSettings settings = {}, std::string endpoint = {}, AwsEndpoints aws = {});

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override;

  Json build_body(const LlmRequest& request) const;
  std::string url(std::string_view model) const;
  const std::string& region() const { return region_; }
  const AwsCredentials& credentials() const { return credentials_; }

  // The credential of one request: the static keys, else the chain for the
  // profile or the default chain (asked anew each time).
  boost::asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> resolve_credentials();

 private:
  std::string region_;
  AwsCredentials credentials_;
  bool prompt_caching_;
  engine_config::ProviderCompat compat_;
  std::shared_ptr<http::HttpClient> client_;
  ProviderSettings settings_;
  std::string endpoint_;
  std::shared_ptr<AwsCredentialChain> chain_;
};

// The message of a refused Bedrock request: the body, " [type]" and a hint line.
std::string bedrock_error_message(int status, std::string_view body);

}  // namespace mirbex::engine_providers
