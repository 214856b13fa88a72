#pragma once
// Sealing of stored secrets with AES-256-GCM under the installation's data
// key, and a constant-time comparison of byte strings.
//
// Raw sealed text: standard Base64 of nonce (12 bytes) || ciphertext || tag
// (16 bytes), no associated data. Marked sealed value: "enc:v1:" followed by
// the raw sealed text. Any other stored text is a plain value, read as the
// secret itself. Error texts never contain the key or any plaintext.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirbex::common {

inline constexpr std::size_t kDataKeyLength = 32;
inline constexpr std::size_t kSealNonceLength = 12;
inline constexpr std::size_t kSealTagLength = 16;
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The 32 raw bytes of the data key.
using DataKey = std::array<std::uint8_t, kDataKeyLength>;
using KeyBytes = std::span<const std::uint8_t>;

struct CryptoError {
  enum class Kind {
    InvalidKeyLength,    // "AES-256 key must be exactly {expected} bytes, got {actual}"
    CipherInit,          // "Failed to create cipher: {detail}"
    Rng,                 // "RNG failure: {detail}"
    Encryption,          // "Encryption failed: {detail}"
    InvalidBase64,       // "Invalid base64: {detail}"
    CiphertextTooShort,  // "Ciphertext too short"
    DecryptionFailed,    // "Decryption failed: invalid key or corrupted data"
    InvalidUtf8,         // "Invalid UTF-8 in decrypted data: {detail}"
  };
  Kind kind;
  std::string detail;        // library or decoder description, never secret data
  std::size_t expected = 0;  // InvalidKeyLength only
  std::size_t actual = 0;    // InvalidKeyLength only

  std::string display() const;
  bool operator==(const CryptoError&) const = default;
};

// The key held by the file at `path`: exactly 32 raw bytes, else nothing
// (missing, unreadable, a link, a folder, or another length).
std::optional<DataKey> read_key_file(const std::filesystem::path& path);

// Seals `plaintext` with a fresh random nonce; gives the raw sealed text.
std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext, KeyBytes key);
// Opens raw sealed text; a wrong key or any changed byte is DecryptionFailed.
std::expected<std::string, CryptoError> decrypt_string(std::string_view sealed, KeyBytes key);

// "enc:v1:" + encrypt_string(value); the empty value gives "" (no key check).
// A value that is already sealed is sealed again: test is_sealed first.
std::expected<std::string, CryptoError> seal_secret(std::string_view value, KeyBytes key);
// Opens a marked sealed value; a plain value (and "") comes back unchanged.
std::expected<std::string, CryptoError> open_secret(std::string_view stored, KeyBytes key);
// True when `value` begins with "enc:v1:".
bool is_sealed(std::string_view value);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace mirbex::common
