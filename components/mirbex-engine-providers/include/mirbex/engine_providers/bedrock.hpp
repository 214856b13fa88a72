#pragma once
// The AWS Bedrock client: credentials (static keys, a named profile or the
// default chain), Signature Version 4 signing and the AWS event-stream
// decoder of the streamed answer.
//
// The credential chain reads, in this order: the environment
// (`AWS_ACCESS_KEY_ID`, `AWS_SECRET_ACCESS_KEY`, `AWS_SESSION_TOKEN`) when no
// profile is named; then the profile (the named one, else `AWS_PROFILE`, else
// "default") in the shared credentials file (`AWS_SHARED_CREDENTIALS_FILE`,
// else ~/.aws/credentials) and the config file (`AWS_CONFIG_FILE`, else
// ~/.aws/config, section "profile NAME" or "default"). Sources that need a
// network call (single sign-on, role assumption, container and instance
// credentials, credential processes) are not consulted.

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
#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_providers {

namespace aws_credentials {
struct StaticKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  bool operator==(const StaticKeys&) const = default;
};
struct Profile {
  std::string name;
  bool operator==(const Profile&) const = default;
};
struct DefaultChain {
  bool operator==(const DefaultChain&) const = default;
};
}  // namespace aws_credentials

// Where a Bedrock client's credentials come from.
using AwsCredentials =
    std::variant<aws_credentials::StaticKeys, aws_credentials::Profile, aws_credentials::DefaultChain>;

// Static keys when both keys are present, else the profile when named, else
// the default chain.
AwsCredentials credentials_from_config(const engine_config::BedrockConfig& config);

// A resolved credential.
struct ResolvedCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::int64_t> expiry;  // seconds since the Unix epoch
  std::string provider_name;           // "mirbex" for static keys, "mirbex-sdk" from the chain
};

// The credential chain (see the header comment); blocking file reads.
std::expected<ResolvedCredentials, ProviderError> sdk_chain_credentials(std::optional<std::string> profile);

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
// its announced length is shorter than a frame's fixed 16 bytes.
std::expected<std::optional<AwsFrame>, std::string> parse_aws_event(std::string_view buffer);

// Decodes frames from a body read in pieces and feeds their events to the
// Anthropic-format parser. feed() appends the events of every whole frame; an
// error for an undecodable frame length (the stream cannot go on).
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
  // when empty ("{region}" is replaced by the region).
  BedrockProvider(std::string region, AwsCredentials credentials, bool prompt_caching,
                  engine_config::ProviderCompat compat, std::shared_ptr<http::HttpClient> client,
                  ProviderSettings settings = {}, std::string endpoint = {});

  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(LlmRequest request) override;

  Json build_body(const LlmRequest& request) const;
  std::string url(std::string_view model) const;
  const std::string& region() const { return region_; }
  const AwsCredentials& credentials() const { return credentials_; }

  // The credential of one request (the chain is asked anew each time).
  static std::expected<ResolvedCredentials, ProviderError> credentials_from_sdk(
      std::optional<std::string> profile);

 private:
  std::string region_;
  AwsCredentials credentials_;
  bool prompt_caching_;
  engine_config::ProviderCompat compat_;
  std::shared_ptr<http::HttpClient> client_;
  ProviderSettings settings_;
  std::string endpoint_;
};

// The message of a refused Bedrock request: the body, " [type]" and a hint line.
std::string bedrock_error_message(int status, std::string_view body);

}  // namespace mirbex::engine_providers
