#pragma once
// Model providers: the checks of create and update bodies, the JSON text
// columns of the provider row, the reply record with its masks, the stored
// secrets that a masked value handed back keeps, and the models offered to
// paired devices.
//
// A provider's secrets are its API key (sealed with the data key by this
// service, `api_key_encrypted`) and the two AWS keys of its Bedrock settings
// (sealed inside `bedrock_config` by the repository). Replies carry them in
// clear (`row_to_response`); callers of the client kind see them through
// `mask_provider`. A client that edits a provider sends the masks back: a
// mask keeps the stored secret, except when the same update moves the
// provider to another platform or base URL, which is refused with
// kMovedEndpointText: whoever changes the endpoint types the secret again.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/provider.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/db/models/provider.hpp"
#include "mirbex/db/repository/provider.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using api_types::provider::BedrockConfig;
using api_types::provider::CreateProviderRequest;
using api_types::provider::ProviderResponse;
using api_types::provider::UpdateProviderRequest;
using auth::CallerKind;

// The refusal of an update that moves the endpoint while a stored secret
// would stay.
inline constexpr std::string_view kMovedEndpointText =
    "更换平台或地址后需重新输入密钥 (enter the key again after changing the platform or base URL)";

// ---- checks (every failure BadRequest with the first failed check's text)

// Blank: "baseUrl is required"; not beginning with "http://" or "https://"
// (exact bytes, untrimmed): "baseUrl must start with http:// or https://".
SystemResult<> validate_base_url(std::string_view url);
// Then the bounds of what is stored (mirbex/common/field_bounds.hpp): the
// platform, the name and each model name as names, the base URL (when given)
// an absolute http:// or https:// URL with a host, the API key and the
// Bedrock keys as keys; InvalidField naming the field.
SystemResult<> validate_create_request(const CreateProviderRequest& request);
SystemResult<> validate_update_request(const UpdateProviderRequest& request);
// What a probe (protocol detection, a model list) sends from its request:
// the base URL as long as an address may be and the key as a key, neither
// with a NUL character. Its shape is the probe's to find out.
SystemResult<> probe_bounds(std::string_view base_url, std::string_view api_key);

// ---- JSON text columns

// The value as compact JSON text; Internal "Failed to serialize {column}: {}"
// should the writer fail.
template <class T>
SystemResult<std::string> serialize_json(const T& value, std::string_view column);
template <class T>
SystemResult<std::optional<std::string>> serialize_opt(const std::optional<T>& value,
                                                       std::string_view column);
// The column read as T; absent stays absent; Internal "Failed to parse
// {column} JSON: {}" with the reader's text.
template <class T>
SystemResult<std::optional<T>> deserialize_opt(const std::optional<std::string>& text,
                                               std::string_view column);

// ---- masks and stored secrets

// The API key and the Bedrock key id and secret replaced by their masks.
void mask_provider(ProviderResponse& response);

// Whether a submitted secret is a new one: something other than blank and
// other than the mask of the stored secret.
bool is_new(const std::optional<std::string>& submitted, const std::optional<std::string>& stored);

// What an update needs of the stored row; opened secrets live as long as it.
struct StoredSecrets {
  std::string platform;
  std::string base_url;
  std::optional<std::string> api_key;    // absent when it cannot be opened
  std::optional<BedrockConfig> bedrock;  // absent when null or unreadable

  // Never fails: an unopenable key and an unreadable Bedrock column are absent.
  static StoredSecrets of(db::Provider row, const common::DataKey& data_key);
  // Whether applying `request` would leave a stored secret in place.
  bool keeps_a_secret(const UpdateProviderRequest& request) const;
  // Puts the stored Bedrock keys back where `config` holds their masks;
  // whether anything was put back.
  bool restore_bedrock(std::optional<BedrockConfig>& config) const;
};

// ---- models offered to paired devices

struct ModelChoice {
  std::string provider_id;
  std::string provider_name;
  std::string model;

  bool operator==(const ModelChoice&) const = default;
};

namespace choices {

struct ReadableModels {
  std::vector<std::string> models;
  std::optional<std::map<std::string, bool>> model_enabled;
};

// The row's models and per-model switches; none when any JSON column of the
// row cannot be read.
std::optional<ReadableModels> readable(const db::Provider& row);
// Whether a model name is a chat model worth offering (not an image,
// embedding, reranking or similar model by its name).
bool is_offered_by_the_desktop(std::string_view model);

}  // namespace choices

// The provider service: the provider repository and the 32-byte data key.
class ProviderService {
 public:
  ProviderService(std::shared_ptr<const db::IProviderRepository> repository, const common::DataKey& data_key)
      : repository_(std::move(repository)), data_key_(data_key) {}

  // Every provider, oldest first, unmasked; a row that cannot be mapped is
  // left out and logged at error level.
  boost::asio::awaitable<SystemResult<std::vector<ProviderResponse>>> list() const;
  // The reply of a stored row, unmasked. A key that cannot be opened reads as
  // "" with `credential_unreadable` (logged); a JSON column that cannot be
  // read fails the mapping (Internal).
  SystemResult<ProviderResponse> row_to_response(db::Provider row) const;
  // The stored provider as a reply, unmasked. 409 for an id in use.
  boost::asio::awaitable<SystemResult<ProviderResponse>> create(CreateProviderRequest request) const;
  // The updated provider as a reply, unmasked. 404 for an unknown id.
  boost::asio::awaitable<SystemResult<ProviderResponse>> update_as(CallerKind caller, std::string id,
                                                                   UpdateProviderRequest request) const;
  boost::asio::awaitable<SystemResult<>> remove(std::string id) const;
  // The update's step over masks: refuses a kept secret on a moved endpoint,
  // puts masked Bedrock keys back into `request`, and tells whether the
  // submitted API key is the mask of the stored one.
  boost::asio::awaitable<SystemResult<bool>> keep_masked_secrets(CallerKind caller, const std::string& id,
                                                                 UpdateProviderRequest& request) const;
  // Puts a stored provider's secrets back where a request holds their masks:
  // `api_key` becomes the stored key when it is that key's mask, and masked
  // Bedrock keys in `bedrock` become the stored ones; only when the request
  // names the stored target (`platform`, when given, and `base_url` equal to
  // the stored ones, exactly). An unknown id changes nothing. Whether the key
  // was replaced.
  boost::asio::awaitable<SystemResult<bool>> with_stored_credentials(
      const std::string& id, const std::string& base_url, std::string& api_key,
      const std::optional<std::string>& platform, std::optional<BedrockConfig>* bedrock) const;
  // The chat models of the enabled, readable providers, in provider then
  // model order.
  boost::asio::awaitable<SystemResult<std::vector<ModelChoice>>> model_choices() const;

 private:
  // The sealed key an update stores; none keeps the stored one.
  boost::asio::awaitable<SystemResult<std::optional<std::string>>> key_to_store(
      const std::string& id, const UpdateProviderRequest& request, bool key_is_mask) const;

  std::shared_ptr<const db::IProviderRepository> repository_;
  common::DataKey data_key_;
};

// ---- templates

template <class T>
SystemResult<std::string> serialize_json(const T& value, std::string_view column) {
  try {
    return common::record::write_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(
        SystemError::Internal("Failed to serialize " + std::string(column) + ": " + e.what()));
  }
}

template <class T>
SystemResult<std::optional<std::string>> serialize_opt(const std::optional<T>& value,
                                                       std::string_view column) {
  if (!value) return std::optional<std::string>{};
  auto text = serialize_json(*value, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

template <class T>
SystemResult<std::optional<T>> deserialize_opt(const std::optional<std::string>& text,
                                               std::string_view column) {
  if (!text) return std::optional<T>{};
  auto value = common::record::read_text<T>(*text);
  if (!value)
    return std::unexpected(
        SystemError::Internal("Failed to parse " + std::string(column) + " JSON: " + value.error().message));
  return std::optional<T>(std::move(*value));
}

}  // namespace mirbex::system
