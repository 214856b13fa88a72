/*
 * Packs the pairing data into a fixed binary layout and returns it as prefixed base64 text, wiping
 * the intermediate copies of the secret.
 */
#include "mirbex/tunnel/proto/qr.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {

std::string qr_text(std::span<const std::uint8_t, 32> desktop_public,
                    std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 16> pairing_id,
                    std::span<const std::uint8_t, 4> relay_tag) {
  std::array<std::uint8_t, kQrPayloadLength> payload{};
  // Byte 0 is 1, then come the key at 1, the secret at 33, the pairing id at 65 and the tag at 81,
  // 85 bytes in all.
  payload[0] = 1;
  auto at = payload.begin() + 1;
  at = std::copy(desktop_public.begin(), desktop_public.end(), at);
  at = std::copy(secret.begin(), secret.end(), at);
  at = std::copy(pairing_id.begin(), pairing_id.end(), at);
  std::copy(relay_tag.begin(), relay_tag.end(), at);
  std::string encoded = b64u::encode(payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  std::string out;
  // Reserved up front because a reallocation would leave a copy of the secret in freed memory.
  out.reserve(kQrTextLength);
  out.append(kQrPrefix);
  out.append(encoded);
  wipe_text(encoded);
  // The returned text still contains the secret, so wiping it is up to the caller.
  return out;
}

}  // namespace mirbex::tunnel
