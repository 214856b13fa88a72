#pragma once
// AWS credentials for the Bedrock client: where they come from (the engine
// configuration's static keys, a named profile, or the default chain) and
// the chain that turns a profile or the environment into a credential.
//
//   AwsCredentialChain chain(http, "us-east-1");
//   auto creds = co_await chain.resolve(profile);   // nullopt: the default chain
//
// The chain, in this order:
//   1. the environment (`AWS_ACCESS_KEY_ID`, `AWS_SECRET_ACCESS_KEY`,
//      `AWS_SESSION_TOKEN`), unless a profile is named;
//   2. the profile (the named one, else `AWS_PROFILE`, else "default") of the
//      shared credentials file (`AWS_SHARED_CREDENTIALS_FILE`, else
//      ~/.aws/credentials) over the config file (`AWS_CONFIG_FILE`, else
//      ~/.aws/config, section "profile NAME" or "default"), in this order of
//      its keys:
//      - `role_arn` with `source_profile` (another profile, or itself for its
//        own keys) or `credential_source` ("Environment", "EcsContainer",
//        "Ec2InstanceMetadata"): STS AssumeRole signed with the source's
//        credentials (`external_id`, `role_session_name`, `duration_seconds`);
//      - `role_arn` with `web_identity_token_file`: STS
//        AssumeRoleWithWebIdentity;
//      - single sign-on (`sso_session` naming an "sso-session NAME" section,
//        or `sso_start_url` and `sso_region`, with `sso_account_id` and
//        `sso_role_name`): the access token that `aws sso login` left in
//        ~/.aws/sso/cache, exchanged at the SSO portal for role credentials;
//      - `aws_access_key_id` and `aws_secret_access_key` (`aws_session_token`).
//      A named profile that does not exist is an error; one without any of
//      these keys lets the chain go on;
//   3. web identity from the environment (`AWS_WEB_IDENTITY_TOKEN_FILE`,
//      `AWS_ROLE_ARN`, `AWS_ROLE_SESSION_NAME`);
//   4. container credentials (`AWS_CONTAINER_CREDENTIALS_FULL_URI` or
//      `AWS_CONTAINER_CREDENTIALS_RELATIVE_URI`, with
//      `AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE` or
//      `AWS_CONTAINER_AUTHORIZATION_TOKEN`); a full URI over plain HTTP must
//      name a loopback or container-agent host;
//   5. the instance metadata service, IMDSv2 (session token, role name, role
//      credentials), unless `AWS_EC2_METADATA_DISABLED` is "true". An
//      unreachable service means there is no instance: "No AWS credentials
//      found...".
// `credential_process` is refused: the engine runs no command named by a
// credentials file.
//
// Endpoints: STS `AWS_ENDPOINT_URL_STS`, else https://sts.{region}.amazonaws.com
// (the role profile's `region`, else the chain's); the SSO portal
// `AWS_ENDPOINT_URL_SSO`, else https://portal.sso.{sso_region}.amazonaws.com;
// the instance metadata service `AWS_EC2_METADATA_SERVICE_ENDPOINT`, else
// http://169.254.169.254; AwsEndpoints overrides all (tests).
//
// Files are read anew for every request, so an edited profile takes effect
// at once. Credentials obtained over the network are kept until five
// minutes before their expiry, for the same source and inputs only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/engine_config/config.hpp"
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

// The network sources of the chain; empty: the environment's or AWS's.
struct AwsEndpoints {
  std::string sts;                                      // "{region}" is replaced
  std::string sso;                                      // "{region}" is replaced by the SSO region
  std::string imds;                                     // the instance metadata service's root
  std::string container_host = "http://169.254.170.2";  // for a relative container URI
};

class AwsCredentialChain {
 public:
  // `region`: the region for STS when the profile names none.
  AwsCredentialChain(std::shared_ptr<http::HttpClient> client, std::string region,
                     AwsEndpoints endpoints = {}, ProviderSettings settings = {});

  // The credential of one request: `profile`, else the default chain. Every
  // failure is a Connection error: "No AWS credentials found. ..." when no
  // source has credentials, else "AWS credential error: " and the reason.
  boost::asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> resolve(
      std::optional<std::string> profile);

  // The credential of `source`: static keys as they are (under
  // `static_provider_name`), a profile or the default chain through
  // resolve().
  boost::asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> resolve_source(
      AwsCredentials source, std::string static_provider_name = "mirbex");

  struct Lookup;  // the state of one resolution (aws_credentials.cpp)

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::string region_;
  AwsEndpoints endpoints_;
  ProviderSettings settings_;
  std::mutex cache_mu_;
  std::map<std::string, ResolvedCredentials> cache_;  // by source and inputs
};

}  // namespace mirbex::engine_providers
