#pragma once
// The Bedrock connection test: before a Bedrock provider is saved, one
// SigV4-signed, read-only GetFoundationModel call for a fixed model checks
// that a region and credentials reach Bedrock.
//
//   POST /api/bedrock/test-connection  {"bedrock_config": BedrockConfig}
//     200 {"success": true, "message": "Connection successful"}
//     400 the first failed check: "region is required", "profile is required
//         for profile auth method", "accessKeyId is required for accessKey auth
//         method", "secretAccessKey is required for accessKey auth method"
//     422 "Bedrock credentials invalid: " and the failure's kind: "failed to
//         construct request" (a region that is no AWS region name, credentials
//         that cannot be had, a profile's credential_process, which is never
//         run), "request has timed out" (10 s in all), "dispatch failure" (no
//         connection), "response error", "service error" (any refusal by AWS)
//
// Credentials come from the request alone (access keys, or a profile through
// the AWS credential chain); nothing is stored and the credentials reach no
// log. The endpoint is AWS_ENDPOINT_URL_BEDROCK, else AWS_ENDPOINT_URL, else
// AWS's regional one.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mirbex/api_types/provider.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/system/aws_settings.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using api_types::provider::BedrockConfig;

inline constexpr std::string_view kBedrockTestModel = "anthropic.claude-sonnet-4-5-20250929-v1:0";

SystemResult<> validate_bedrock_config(const BedrockConfig& config);

class ConnectionTestService {
 public:
  ConnectionTestService(std::shared_ptr<http::HttpClient> client, const AwsSettings& aws);
  ~ConnectionTestService();

  boost::asio::awaitable<SystemResult<>> test_bedrock_connection(BedrockConfig config) const;

 private:
  std::shared_ptr<http::HttpClient> client_;
  AwsSettings aws_;
};

struct ConnectionTestRouterState {
  std::shared_ptr<const ConnectionTestService> service;
};

void connection_test_routes(http::StateGroup<ConnectionTestRouterState> group);

}  // namespace mirbex::system
