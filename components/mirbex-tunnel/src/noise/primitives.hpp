#pragma once
// The primitives under the Noise handshakes, over OpenSSL: X25519 (RFC
// 7748), ChaCha20-Poly1305 (RFC 8439) with a raw 12-byte nonce, and the
// system random source. SHA-256 and HMAC are those of mirbex/common/digest.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirbex::tunnel::noise::primitive {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

// Fills `out` from the system random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// X25519 operations (public keys and shared secrets) made by this process
// so far: tests and benchmarks count what a handshake costs.
std::uint64_t x25519_operations();

// The public key of `private_key`; nothing when the library fails.
std::optional<Key32> x25519_public(std::span<const std::uint8_t, 32> private_key);
// The shared secret; nothing when the library fails or the result is all
// zeros (a peer key of small order).
std::optional<Key32> x25519(std::span<const std::uint8_t, 32> private_key,
                            std::span<const std::uint8_t, 32> peer_public);

// Ciphertext followed by the 16-byte tag; nothing when the library fails.
std::optional<std::vector<std::uint8_t>> aead_seal(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> plaintext);
// The plaintext; nothing when the tag does not verify or the input is
// shorter than the tag.
std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> ciphertext);

}  // namespace mirbex::tunnel::noise::primitive
