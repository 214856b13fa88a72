#include "adapters/tunnel/catalog.hpp"

#include <openssl/crypto.h>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::app::tunnel_adapters::catalog {

namespace {

// The bytes of the id itself, before base64url.
constexpr std::size_t kIdBytes = 15;

std::string_view as_bytes(const std::array<std::uint8_t, 32>& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

std::shared_ptr<const ModelKey> ModelKey::from_data_key(const common::DataKey& data_key) {
  std::shared_ptr<ModelKey> key(new ModelKey());
  key->data_key_ = data_key;
  return key;
}

const std::array<std::uint8_t, 32>& ModelKey::key() const {
  std::call_once(derived_, [this] {
    const std::string_view ikm(reinterpret_cast<const char*>(data_key_.data()), data_key_.size());
    std::string prk = common::hmac_sha256(kExtractLabel, ikm);
    std::string info(kExpandLabel);
    info.push_back('\x01');
    std::string okm = common::hmac_sha256(prk, info);
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(okm[i]);
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(okm.data(), okm.size());
    OPENSSL_cleanse(data_key_.data(), data_key_.size());
  });
  return key_;
}

ModelKey::~ModelKey() {
  OPENSSL_cleanse(data_key_.data(), data_key_.size());
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::string ModelKey::model_id(std::string_view provider_id, std::string_view model) const {
  std::string message;
  message.reserve(kIdPrefix.size() + provider_id.size() + model.size() + 2);
  message.append(kIdPrefix);
  message.push_back('\0');
  message.append(provider_id);
  message.push_back('\0');
  message.append(model);
  const std::string mac = common::hmac_sha256(as_bytes(key()), message);
  std::string id(kModelIdStart);
  id += common::base64::encode_url_unpadded(std::string_view(mac).substr(0, kIdBytes));
  return id;
}

bool ModelKey::names(std::string_view id, std::string_view provider_id, std::string_view model) const {
  return common::constant_time_eq(model_id(provider_id, model), id);
}

std::optional<std::string> in_lang(const std::map<std::string, std::string>& texts,
                                   const std::optional<std::string>& lang) {
  if (!lang || texts.empty()) return std::nullopt;
  const auto found = texts.find(*lang);
  if (found == texts.end() || common::is_blank(found->second)) return std::nullopt;
  return found->second;
}

}  // namespace mirbex::app::tunnel_adapters::catalog
