#pragma once
// Where the system services' AWS calls go (Bedrock's control plane and the
// credential chain's network sources).

#include <string>

#include "mirbex/engine_providers/aws_credentials.hpp"

namespace mirbex::system {

// Empty: the environment's (AWS_ENDPOINT_URL_BEDROCK, else AWS_ENDPOINT_URL),
// else AWS's own "https://bedrock.{region}.amazonaws.com"; the chain reads its
// own variables (AWS_ENDPOINT_URL_STS, ...).
struct AwsSettings {
  std::string bedrock_endpoint;          // "{region}" is replaced
  engine_providers::AwsEndpoints chain;  // STS, SSO, instance metadata
};

}  // namespace mirbex::system
