#pragma once
// Opaque model ids for paired phones and texts in a phone's language.
//
// A phone never learns which provider record and model name stand behind a
// model it may choose: each choice carries an id that only this desktop can
// compute, from a key derived from the installation's data key (the key that
// seals stored secrets). Ids stay the same for as long as the data key does
// and all change together when it is replaced.
//
//   auto key = ModelKey::from_data_key(data_key);   // once, at start-up
//   std::string id = key->model_id(provider_id, model);   // "m_" + 20 chars
//
// The key is derived at its first use rather than at start-up: the first
// HMAC of the process sets up OpenSSL's algorithm providers (some
// milliseconds), which the start has no other need of before it serves.
//
// Key derivation is HKDF-SHA-256 with one output block:
//   PRK = HMAC(kExtractLabel, data key); key = HMAC(PRK, kExpandLabel || 0x01)
// and an id is "m_" + base64url(HMAC(key, kIdPrefix || 0 || provider || 0 ||
// model)[0..15)).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/crypto.hpp"

namespace mirbex::app::tunnel_adapters::catalog {

// The three labels are part of the id format: every model id a phone keeps
// depends on them. They never change.
inline constexpr std::string_view kExtractLabel = "mirbex-models";             // 13 bytes
inline constexpr std::string_view kExpandLabel = "mirbex-remote-model-id-v1";  // 25 bytes
inline constexpr std::string_view kIdPrefix = "mdl-v1";                        // 6 bytes
static_assert(kExtractLabel.size() == 13 && kExpandLabel.size() == 25 && kIdPrefix.size() == 6);

inline constexpr std::string_view kModelIdStart = "m_";
// "m_" and 20 base64url characters.
inline constexpr std::size_t kModelIdLength = 22;

class ModelKey {
 public:
  static std::shared_ptr<const ModelKey> from_data_key(const common::DataKey& data_key);

  // Overwrites the key with zeros.
  ~ModelKey();
  ModelKey(const ModelKey&) = delete;
  ModelKey& operator=(const ModelKey&) = delete;

  // The id of `model` of the provider `provider_id`.
  std::string model_id(std::string_view provider_id, std::string_view model) const;
  // The provider and model whose id `id` is, among the candidates offered:
  // true when model_id(provider_id, model) equals `id` (compared in constant
  // time). An id made under another data key matches nothing.
  bool names(std::string_view id, std::string_view provider_id, std::string_view model) const;

 private:
  ModelKey() = default;
  // The derived key, worked out from `data_key_` (then wiped) at first use.
  const std::array<std::uint8_t, 32>& key() const;

  mutable std::once_flag derived_;
  mutable common::DataKey data_key_{};
  mutable std::array<std::uint8_t, 32> key_{};
};

// The text for `lang` in `texts` (exact key), unless it is blank; none
// without a language, for a missing one or for a blank text.
std::optional<std::string> in_lang(const std::map<std::string, std::string>& texts,
                                   const std::optional<std::string>& lang);

}  // namespace mirbex::app::tunnel_adapters::catalog
