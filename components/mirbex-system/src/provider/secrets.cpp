// Provider secrets: the masks of a reply, the stored secrets an update reads,
// and which of them a masked value handed back keeps.

#include "log.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/system/provider.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

using api_types::SecretAudience;
using api_types::show_secret;
using api_types::provider::BedrockAuthMethod;

// An unset optional and an empty string both count as no secret.
bool present_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// `submitted` gets the stored value when it is the stored value's mask.
bool restore_one(std::optional<std::string>& submitted, const std::optional<std::string>& stored) {
  // With a value missing on either side nothing is written, so a field the caller left out is not
  // filled in from the store.
  if (!submitted || !stored || !common::is_mask_of(*submitted, *stored)) return false;
  submitted = *stored;
  return true;
}

}  // namespace

// Rewrites the reply in place, so the masks take the place of the values it held. Bedrock fields
// that are unset stay unset.
void mask_provider(ProviderResponse& response) {
  response.api_key = show_secret(response.api_key.value(), SecretAudience::Masked);
  if (response.bedrock_config) {
    auto& bedrock = *response.bedrock_config;
    if (bedrock.access_key_id)
      bedrock.access_key_id = show_secret(bedrock.access_key_id->value(), SecretAudience::Masked);
    if (bedrock.secret_access_key)
      bedrock.secret_access_key = show_secret(bedrock.secret_access_key->value(), SecretAudience::Masked);
  }
}

// Tells whether a submitted field brings text of its own, rather than nothing or the stored
// value's mask. Blank text gives false even when nothing is stored; other text with nothing stored
// gives true.
bool is_new(const std::optional<std::string>& submitted, const std::optional<std::string>& stored) {
  if (!submitted) return false;
  if (common::is_blank(*submitted)) return false;
  if (!stored) return true;
  return !common::is_mask_of(*submitted, *stored);
}

StoredSecrets StoredSecrets::of(db::Provider row, const common::DataKey& data_key) {
  StoredSecrets stored;
  stored.platform = std::move(row.platform);
  stored.base_url = std::move(row.base_url);
  // A key that fails to decrypt leaves api_key unset instead of failing the call, so callers see
  // no stored key and no mask can match it.
  if (auto key = common::decrypt_string(row.api_key_encrypted, data_key)) stored.api_key = std::move(*key);
  if (auto bedrock = deserialize_opt<BedrockConfig>(row.bedrock_config, "bedrock_config"))
    stored.bedrock = std::move(*bedrock);
  return stored;
}

// Works out whether the provider would still hold a stored secret once the request is applied. The
// request's platform wins over the stored one, since it decides which kind of secret counts.
bool StoredSecrets::keeps_a_secret(const UpdateProviderRequest& request) const {
  const std::string& platform = request.platform ? *request.platform : this->platform;
  if (platform == "bedrock") {
    if (!bedrock) return false;
    if (!present_and_not_empty(bedrock->access_key_id) && !present_and_not_empty(bedrock->secret_access_key))
      return false;
    if (!request.bedrock_config) return true;
    // Profile authentication counts as keeping no stored secret, whatever the two key fields hold.
    if (request.bedrock_config->auth_method == BedrockAuthMethod::Profile) return false;
    // One kept field is enough: a new access_key_id sent with an unset secret_access_key still
    // gives true.
    if (!is_new(request.bedrock_config->access_key_id, bedrock->access_key_id)) return true;
    return !is_new(request.bedrock_config->secret_access_key, bedrock->secret_access_key);
  }
  if (!present_and_not_empty(api_key)) return false;
  if (!request.api_key) return true;
  if (common::is_blank(request.api_key->reveal())) return true;
  return common::is_mask_of(request.api_key->reveal(), *api_key);
}

// Each field is restored on its own, so a masked id next to a new secret gets the stored id and
// keeps the new secret. Both calls run before the `||`, which would otherwise skip the second
// after a success.
bool StoredSecrets::restore_bedrock(std::optional<BedrockConfig>& config) const {
  if (!config || !bedrock) return false;
  const bool key_id = restore_one(config->access_key_id, bedrock->access_key_id);
  const bool secret = restore_one(config->secret_access_key, bedrock->secret_access_key);
  return key_id || secret;
}

// Swaps Bedrock masks in the request for the stored values and reports whether api_key is a mask.
// The masked api_key itself stays in the request; key_to_store takes such a flag and then stores
// nothing.
asio::awaitable<SystemResult<bool>> ProviderService::keep_masked_secrets(
    CallerKind caller, const std::string& id, UpdateProviderRequest& request) const {
  const bool watch = caller == CallerKind::Client && (request.platform || request.base_url);
  // With no secret to compare and no move to watch, the row is not read at all.
  if (!request.api_key && !request.bedrock_config && !watch) co_return false;
  auto row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(SystemError::from(row.error()));
  if (!*row) co_return false;
  const StoredSecrets stored = StoredSecrets::of(std::move(**row), data_key_);
  // Sending the stored platform or base URL again is not a move; only a present and different
  // value is.
  const bool moves = (request.platform && *request.platform != stored.platform) ||
                     (request.base_url && *request.base_url != stored.base_url);
  const auto refusal = [] { return SystemError::BadRequest(std::string(kMovedEndpointText)); };
  // A client is refused here even when it sent no mask, because leaving a secret out also keeps
  // it.
  if (watch && moves && stored.keeps_a_secret(request)) co_return std::unexpected(refusal());

  // Restoring works on a copy, so a refused request still holds what was submitted.
  std::optional<BedrockConfig> bedrock = request.bedrock_config;
  const bool key_is_mask =
      request.api_key && stored.api_key && common::is_mask_of(request.api_key->reveal(), *stored.api_key);
  const bool restored = stored.restore_bedrock(bedrock);
  if (key_is_mask || restored) {
    // This refusal holds for every caller kind: a mask stands for a secret kept with the stored
    // platform and base URL.
    if (moves) co_return std::unexpected(refusal());
    request.bedrock_config = std::move(bedrock);
  }
  co_return key_is_mask;
}

// Puts the stored key in place of a mask in `api_key`. The result speaks of the API key alone:
// restored Bedrock fields do not turn it true.
asio::awaitable<SystemResult<bool>> ProviderService::with_stored_credentials(
    const std::string& id, const std::string& base_url, std::string& api_key,
    const std::optional<std::string>& platform, std::optional<BedrockConfig>* bedrock) const {
  auto row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(SystemError::from(row.error()));
  if (!*row) co_return false;
  const StoredSecrets stored = StoredSecrets::of(std::move(**row), data_key_);
  // Stored secrets are filled in only for the platform and base URL they were saved with;
  // otherwise the submitted values stay as they are. An unset platform skips the first of these
  // checks.
  if (platform && *platform != stored.platform) co_return false;
  if (base_url != stored.base_url) co_return false;
  bool replaced = false;
  if (stored.api_key && common::is_mask_of(api_key, *stored.api_key)) {
    api_key = *stored.api_key;
    replaced = true;
  }
  if (bedrock != nullptr) stored.restore_bedrock(*bedrock);
  co_return replaced;
}

// Gives the encrypted key to write, or an empty optional when there is none to write.
asio::awaitable<SystemResult<std::optional<std::string>>> ProviderService::key_to_store(
    const std::string& id, const UpdateProviderRequest& request, bool key_is_mask) const {
  using Out = std::optional<std::string>;
  if (!request.api_key || key_is_mask) co_return Out{};
  const std::string& submitted = request.api_key->reveal();
  if (common::is_blank(submitted)) {
    // An empty key sent back for one that cannot be opened repeats what the
    // server showed: the stored key stays.
    auto row = co_await repository_->find_by_id(id);
    if (!row) co_return std::unexpected(SystemError::from(row.error()));
    if (*row) {
      const std::string& platform = request.platform ? *request.platform : (*row)->platform;
      // Only a blank key for a platform other than Bedrock, over a stored key that fails to
      // decrypt, ends here. A missing row or a readable key goes on to the encryption below.
      if (platform != "bedrock" && !common::decrypt_string((*row)->api_key_encrypted, data_key_))
        co_return Out{};
    }
  }
  auto sealed = common::encrypt_string(submitted, data_key_);
  if (!sealed) co_return std::unexpected(SystemError::from(sealed.error()));
  co_return Out(std::move(*sealed));
}

}  // namespace mirbex::system
