#pragma once
// The model-provider records: the configured providers (bodies and replies,
// with the model list, capabilities, per-model maps and Bedrock settings that
// the provider row keeps as JSON text), model lists, protocol detection with
// its per-key test, the Bedrock connection test and the provider health
// check.
//
// Replies show the provider's key and Bedrock credentials as `Shown` values:
// masked, or in full for callers that may see secrets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/secret_fields.hpp"
#include "mirbex/common/enums.hpp"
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

// BedrockConfig as a reply shows it: the key id and secret masked, or in full
// for callers that may see secrets. Same keys as BedrockConfig.
struct ShownBedrockConfig {
  BedrockAuthMethod auth_method = BedrockAuthMethod::AccessKey;
  std::string region;
  std::optional<ShownText> access_key_id;      // left out when absent
  std::optional<ShownText> secret_access_key;  // left out when absent
  std::optional<std::string> profile;          // left out when absent

  static ShownBedrockConfig of(const BedrockConfig& clear, SecretAudience audience);

  bool operator==(const ShownBedrockConfig&) const = default;
};
MIRBEX_RECORD_DECL(ShownBedrockConfig);

// The outcome of a model or provider health check.
enum class HealthStatus : std::uint8_t { Unknown, Healthy, Unhealthy };

// One capability of a model; "excludeFromPrimary" is a mark, not an ability.
enum class ModelType : std::uint8_t {
  Text,
  Vision,
  FunctionCalling,
  ImageGeneration,
  WebSearch,
  Reasoning,
  Embedding,
  Rerank,
  ExcludeFromPrimary,
};

// Element of a provider's `capabilities`; read, written and stored.
struct ModelCapability {
  ModelType type = ModelType::Text;
  std::optional<bool> is_user_selected;  // left out when absent

  bool operator==(const ModelCapability&) const = default;
};
MIRBEX_RECORD_DECL(ModelCapability);

// The last health result of one model (value of `model_health`); the
// optional members are left out when absent.
struct ModelHealthStatus {
  HealthStatus status = HealthStatus::Unknown;
  std::optional<std::int64_t> last_check;
  std::optional<std::int64_t> latency;
  std::optional<std::string> error;

  bool operator==(const ModelHealthStatus&) const = default;
};
MIRBEX_RECORD_DECL(ModelHealthStatus);

// One entry of a fetched model list: written as the bare identifier when it
// has no display name, else as {"id":...,"name":...}. Both forms read.
struct ModelInfo {
  std::string id;
  std::optional<std::string> name;

  bool operator==(const ModelInfo&) const = default;
};

enum class DetectionSuggestionType : std::uint8_t { None, CheckKey, SwitchPlatform };

// Advice that comes with a protocol detection; `i18n_key` left out when
// absent.
struct DetectionSuggestion {
  DetectionSuggestionType type = DetectionSuggestionType::None;
  std::string message;
  std::optional<std::string> i18n_key;

  bool operator==(const DetectionSuggestion&) const = default;
};
MIRBEX_RECORD_DECL(DetectionSuggestion);

// The mask of one tested key, shown to the caller who typed it: the key's
// text up to and including its rightmost "-" that has at least four
// characters after it (none when there is no such "-"), then "***", then the
// key's last four characters (the whole key when it is shorter); "***" for
// the empty key. Characters, not bytes.
ShownText show_tested_key(std::string_view key);

// The outcome of testing one of several keys; the optional members left out
// when absent.
struct KeyTestResult {
  std::uint64_t index = 0;
  ShownText masked_key;  // show_tested_key
  bool valid = false;
  std::optional<std::int64_t> latency;
  std::optional<std::string> error;

  bool operator==(const KeyTestResult&) const = default;
};
MIRBEX_RECORD_DECL(KeyTestResult);

struct MultiKeyResult {
  std::uint64_t total = 0;
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  std::vector<KeyTestResult> details;  // sorted by index

  bool operator==(const MultiKeyResult&) const = default;
};
MIRBEX_RECORD_DECL(MultiKeyResult);

// Body of POST /api/providers. In the array form the first five elements
// are needed (`id` may be null); the rest take their defaults.
struct CreateProviderRequest {
  std::optional<std::string> id;
  std::string platform;
  std::string name;
  std::string base_url;
  SecretText api_key;
  std::vector<std::string> models;
  bool enabled = true;
  std::vector<ModelCapability> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::map<std::string, std::string>> model_protocols;
  std::optional<std::map<std::string, bool>> model_enabled;
  std::optional<std::map<std::string, ModelHealthStatus>> model_health;
  std::optional<BedrockConfig> bedrock_config;
  bool is_full_url = false;

  bool operator==(const CreateProviderRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateProviderRequest);

// Body of PUT /api/providers/{id}: none keeps the stored value. A blank or
// masked `api_key` (or Bedrock secret) keeps the stored secret; the provider
// service decides. In the array form all 13 elements are needed.
struct UpdateProviderRequest {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<SecretText> api_key;
  std::optional<std::vector<std::string>> models;
  std::optional<bool> enabled;
  std::optional<std::vector<ModelCapability>> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::map<std::string, std::string>> model_protocols;
  std::optional<std::map<std::string, bool>> model_enabled;
  std::optional<std::map<std::string, ModelHealthStatus>> model_health;
  std::optional<BedrockConfig> bedrock_config;
  std::optional<bool> is_full_url;

  bool operator==(const UpdateProviderRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateProviderRequest);

// One stored provider. The optional members are left out when absent,
// `credential_unreadable` unless true (then `api_key` is empty).
struct ProviderResponse {
  std::string id;
  std::string platform;
  std::string name;
  std::string base_url;
  ShownText api_key;
  std::vector<std::string> models;
  bool enabled = true;
  std::vector<ModelCapability> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::map<std::string, std::string>> model_protocols;
  std::optional<std::map<std::string, bool>> model_enabled;
  std::optional<std::map<std::string, ModelHealthStatus>> model_health;
  std::optional<ShownBedrockConfig> bedrock_config;
  bool is_full_url = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool credential_unreadable = false;

  bool operator==(const ProviderResponse&) const = default;
};
MIRBEX_RECORD_DECL(ProviderResponse);

// Body of POST /api/providers/{id}/models.
struct FetchModelsRequest {
  bool try_fix = false;

  bool operator==(const FetchModelsRequest&) const = default;
};
MIRBEX_RECORD_DECL(FetchModelsRequest);

// Body of POST /api/providers/fetch-models: the model list of a provider that
// is not stored. The last three members may be left off the array form.
struct FetchModelsAnonymousRequest {
  std::string platform;
  std::string base_url;
  SecretText api_key;
  std::optional<BedrockConfig> bedrock_config;
  bool try_fix = false;
  std::optional<std::string> provider_id;

  bool operator==(const FetchModelsAnonymousRequest&) const = default;
};
MIRBEX_RECORD_DECL(FetchModelsAnonymousRequest);

struct FetchModelsResponse {
  std::vector<ModelInfo> models;
  std::optional<std::string> fixed_base_url;  // left out when absent

  bool operator==(const FetchModelsResponse&) const = default;
};
MIRBEX_RECORD_DECL(FetchModelsResponse);

// Body of POST /api/providers/detect-protocol. `api_key` may hold several
// keys separated by commas or line breaks (with `test_all_keys`). In the
// array form only `provider_id` may be left off.
struct DetectProtocolRequest {
  std::string base_url;
  SecretText api_key;
  std::optional<std::uint64_t> timeout;  // milliseconds per probe; none: the detection's own
  bool test_all_keys = false;
  std::optional<common::ProtocolType> preferred_protocol;
  std::optional<std::string> provider_id;

  bool operator==(const DetectProtocolRequest&) const = default;
};
MIRBEX_RECORD_DECL(DetectProtocolRequest);

// The optional members are left out when absent.
struct ProtocolDetectionResponse {
  common::ProtocolType protocol = common::ProtocolType::Unknown;
  std::uint8_t confidence = 0;
  std::optional<std::string> fixed_base_url;
  std::optional<std::vector<std::string>> models;
  std::optional<DetectionSuggestion> suggestion;
  std::optional<MultiKeyResult> multi_key_result;

  bool operator==(const ProtocolDetectionResponse&) const = default;
};
MIRBEX_RECORD_DECL(ProtocolDetectionResponse);

// Body of POST /api/bedrock/test-connection.
struct TestBedrockConnectionRequest {
  BedrockConfig bedrock_config;

  bool operator==(const TestBedrockConnectionRequest&) const = default;
};
MIRBEX_RECORD_DECL(TestBedrockConnectionRequest);

// Body of POST /api/agents/provider-health-check.
struct ProviderHealthCheckRequest {
  std::string provider_id;
  std::string model;

  bool operator==(const ProviderHealthCheckRequest&) const = default;
};
MIRBEX_RECORD_DECL(ProviderHealthCheckRequest);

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
struct FieldCodec<api_types::provider::ModelInfo> {
  using M = api_types::provider::ModelInfo;
  static bool read(const detail::Value& v, M& out, detail::Reader& r);
  static void write_text(std::string& out, const M& value);
  static Json write_json(const M& value);
  static bool is_none(const M&) { return false; }
  static bool is_empty(const M&) { return false; }
};

template <>
struct EnumInfo<api_types::provider::ModelType> {
  using E = api_types::provider::ModelType;
  static constexpr std::string_view name = "ModelType";
  static constexpr EnumName<E> names[] = {{"text", E::Text},
                                          {"vision", E::Vision},
                                          {"function_calling", E::FunctionCalling},
                                          {"image_generation", E::ImageGeneration},
                                          {"web_search", E::WebSearch},
                                          {"reasoning", E::Reasoning},
                                          {"embedding", E::Embedding},
                                          {"rerank", E::Rerank},
                                          {"excludeFromPrimary", E::ExcludeFromPrimary}};
};

template <>
struct EnumInfo<api_types::provider::DetectionSuggestionType> {
  using E = api_types::provider::DetectionSuggestionType;
  static constexpr std::string_view name = "DetectionSuggestionType";
  static constexpr EnumName<E> names[] = {
      {"none", E::None}, {"check_key", E::CheckKey}, {"switch_platform", E::SwitchPlatform}};
};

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
