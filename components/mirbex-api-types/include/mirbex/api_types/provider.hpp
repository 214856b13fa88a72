#pragma once
// The AWS Bedrock settings kept with a model provider and the provider health
// check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::provider {

enum class BedrockAuthMethod : std::uint8_t { AccessKey, Profile };

// Stored as the provider's `bedrock_config` text; the key id and secret are
// secrets. In the array form all five elements are needed.
struct BedrockConfig {
  BedrockAuthMethod auth_method = BedrockAuthMethod::AccessKey;
  std::string region;
  std::optional<std::string> access_key_id;      // left out when absent
  std::optional<std::string> secret_access_key;  // left out when absent
  std::optional<std::string> profile;            // left out when absent

  bool operator==(const BedrockConfig&) const = default;
};
MIRBEX_RECORD_DECL(BedrockConfig);

// Body of POST /api/agents/provider-health-check.
struct ProviderHealthCheckRequest {
  std::string provider_id;
  std::string model;

  bool operator==(const ProviderHealthCheckRequest&) const = default;
};
MIRBEX_RECORD_DECL(ProviderHealthCheckRequest);

enum class HealthStatus : std::uint8_t { Unknown, Healthy, Unhealthy };

enum class ProviderHealthCheckErrorKind : std::uint8_t {
  Timeout,
  InvalidAuthorizationHeader,
  Unauthorized,
  Forbidden,
  NotFound,
  InsufficientQuota,
  AwsCredentials,
  InvalidRequest,
  RateLimited,
  ConnectionError,
  ApiError,
  Unknown,
};

// Written only; the failure members are left out when absent.
struct ProviderHealthCheckResponse {
  std::string provider_id;
  std::string platform;
  std::string model;
  HealthStatus status = HealthStatus::Unknown;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> message;
  std::optional<ProviderHealthCheckErrorKind> error_kind;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> timeout_stage;

  bool operator==(const ProviderHealthCheckResponse&) const = default;
};
MIRBEX_RECORD_DECL(ProviderHealthCheckResponse);

}  // namespace mirbex::api_types::provider

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::provider::BedrockAuthMethod> {
  using E = api_types::provider::BedrockAuthMethod;
  static constexpr std::string_view name = "BedrockAuthMethod";
  static constexpr EnumName<E> names[] = {{"accessKey", E::AccessKey}, {"profile", E::Profile}};
};

template <>
struct EnumInfo<api_types::provider::HealthStatus> {
  using E = api_types::provider::HealthStatus;
  static constexpr std::string_view name = "HealthStatus";
  static constexpr EnumName<E> names[] = {
      {"unknown", E::Unknown}, {"healthy", E::Healthy}, {"unhealthy", E::Unhealthy}};
};

template <>
struct EnumInfo<api_types::provider::ProviderHealthCheckErrorKind> {
  using E = api_types::provider::ProviderHealthCheckErrorKind;
  static constexpr std::string_view name = "ProviderHealthCheckErrorKind";
  static constexpr EnumName<E> names[] = {{"timeout", E::Timeout},
                                          {"invalid_authorization_header", E::InvalidAuthorizationHeader},
                                          {"unauthorized", E::Unauthorized},
                                          {"forbidden", E::Forbidden},
                                          {"not_found", E::NotFound},
                                          {"insufficient_quota", E::InsufficientQuota},
                                          {"aws_credentials", E::AwsCredentials},
                                          {"invalid_request", E::InvalidRequest},
                                          {"rate_limited", E::RateLimited},
                                          {"connection_error", E::ConnectionError},
                                          {"api_error", E::ApiError},
                                          {"unknown", E::Unknown}};
};

}  // namespace mirbex::common::record
