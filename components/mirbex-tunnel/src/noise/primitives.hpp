#pragma once
// The primitives under the Noise handshakes, over OpenSSL: X25519 (RFC
// 7748), ChaCha20-Poly1305 (RFC 8439) with a raw 12-byte nonce, and the
// system random source. SHA-256 and HMAC are those of mirbex/common/digest.hpp.

#include <array>
#include <cstdint>
#include <memory>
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

// A private key made into the library's key object once, its public key
// computed then: a DH with it computes the shared secret only. Building one
// counts as one operation (the public key), each DH as one more.
class X25519Key {
 public:
  // Nothing when the library fails.
  static std::optional<X25519Key> from_private(std::span<const std::uint8_t, 32> private_key);

  const Key32& public_key() const { return public_; }
  // The shared secret; nothing when the library fails or the result is all
  // zeros (a peer key of small order).
  std::optional<Key32> dh(std::span<const std::uint8_t, 32> peer_public) const;

 private:
  struct Object;
  X25519Key(std::shared_ptr<const Object> object, const Key32& public_key)
      : object_(std::move(object)), public_(public_key) {}
  std::shared_ptr<const Object> object_;
  Key32 public_{};
};

// The key object of a long-lived private key (the desktop's static key),
// built once per process and reused while the same key is asked for; a
// different key replaces it.
std::optional<X25519Key> static_x25519_key(std::span<const std::uint8_t, 32> private_key);

// Ciphertext followed by the 16-byte tag; nothing when the library fails.
std::optional<std::vector<std::uint8_t>> aead_seal(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> plaintext);
// The plaintext; nothing when the tag does not verify or the input is
// shorter than the tag.
std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> ciphertext);

// The same two in place: `buffer` holds the plaintext followed by 16 bytes
// of room, sealed into ciphertext and tag; or ciphertext and tag, opened
// into the plaintext in its first size - 16 bytes (wiped when the tag does
// not verify). False when the library fails, the tag does not verify or the
// buffer is shorter than the tag.
bool aead_seal_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                        std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer);
bool aead_open_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                        std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer);

}  // namespace mirbex::tunnel::noise::primitive
