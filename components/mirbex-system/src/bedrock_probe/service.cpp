// The Bedrock connection test: checks, credentials and the one signed call.

#include "log.hpp"
#include "mirbex/system/bedrock_probe.hpp"
#include "outbound.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {
constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);
}

SystemResult<> validate_bedrock_config(const BedrockConfig& config) {
  using api_types::provider::BedrockAuthMethod;
  const auto empty = [](const std::optional<std::string>& value) { return !value || value->empty(); };
  if (config.region.empty()) return std::unexpected(SystemError::BadRequest("region is required"));
  if (config.auth_method == BedrockAuthMethod::Profile) {
    if (empty(config.profile))
      return std::unexpected(SystemError::BadRequest("profile is required for profile auth method"));
    return {};
  }
  if (empty(config.access_key_id))
    return std::unexpected(SystemError::BadRequest("accessKeyId is required for accessKey auth method"));
  if (empty(config.secret_access_key))
    return std::unexpected(SystemError::BadRequest("secretAccessKey is required for accessKey auth method"));
  return {};
}

ConnectionTestService::ConnectionTestService(std::shared_ptr<http::HttpClient> client, const AwsSettings& aws)
    : client_(std::move(client)), aws_(aws) {}

ConnectionTestService::~ConnectionTestService() = default;

asio::awaitable<SystemResult<>> ConnectionTestService::test_bedrock_connection(BedrockConfig config) const {
  using api_types::provider::BedrockAuthMethod;
  if (auto valid = validate_bedrock_config(config); !valid) co_return valid;
  engine_providers::AwsCredentials source;
  if (config.auth_method == BedrockAuthMethod::Profile)
    source = engine_providers::aws_credentials::Profile{*config.profile};
  else
    source = engine_providers::aws_credentials::StaticKeys{*config.access_key_id, *config.secret_access_key,
                                                           std::nullopt};
  std::expected<std::string, outbound::AwsCallError> answer;
  answer =
      co_await outbound::bedrock_get(client_, aws_, config.region, std::move(source), "mirbex-bedrock-test",
                                     "/foundation-models/" + std::string(kBedrockTestModel), kProbeLimit);
  if (!answer) {
    bedrock_probe_logger()->warn("Bedrock connection test failed error={}: {}", answer.error().kind_text(),
                                 answer.error().detail);
    co_return std::unexpected(SystemError::UnprocessableEntity("Bedrock credentials invalid: " +
                                                               std::string(answer.error().kind_text())));
  }
  bedrock_probe_logger()->info("Bedrock connection test passed");
  co_return SystemResult<>();
}

}  // namespace mirbex::system
