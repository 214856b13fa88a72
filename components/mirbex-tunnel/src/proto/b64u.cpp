/*
 * Converts between raw bytes and unpadded URL-safe base64 text. Decoding is strict: only text of
 * the exact length and alphabet for the wanted array size is passed to the decoder.
 */
#include "mirbex/tunnel/proto/b64u.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "mirbex/common/base64.hpp"

namespace mirbex::tunnel::b64u {

namespace {

bool is_url_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return common::base64::encode_url_unpadded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  // The length is known before decoding: 4 characters per 3 bytes, the last
  // group shortened; anything else cannot hold N bytes.
  constexpr std::size_t expected_chars = (N * 4 + 2) / 3;
  // For N = 16 this is (64 + 2) / 3 = 22 characters, for N = 32 it is 43.
  if (text.size() != expected_chars) return std::nullopt;
  if (!std::ranges::all_of(text, is_url_alphabet)) return std::nullopt;
  auto decoded = common::base64::decode_url_unpadded(text);
  if (!decoded || decoded->size() != N) {
    // Even a result of the wrong size may hold key material, so it is wiped before its memory is
    // released.
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), decoded->data(), N);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return out;
}

// The template body is visible only here, so a size used elsewhere needs its own instantiation or
// linking fails.
template std::optional<std::array<std::uint8_t, 16>> decode_exact<16>(std::string_view);
template std::optional<std::array<std::uint8_t, 32>> decode_exact<32>(std::string_view);

}  // namespace mirbex::tunnel::b64u
