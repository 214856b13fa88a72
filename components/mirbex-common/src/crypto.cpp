/*
 * Encrypts strings with AES-256-GCM and opens them again, with base64 around the raw bytes so that
 * the result is plain text. The raw form is nonce, ciphertext, tag, and encrypt_string and
 * decrypt_string must agree on that order and on both fixed lengths. seal_secret and open_secret
 * wrap the pair for stored values: a prefix marks a value as encrypted, and a value without it is
 * handed back unchanged. Failures travel as CryptoError values, and the key is a parameter of each
 * call.
 */
#include "mirbex/common/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The description of the last OpenSSL error (and clears the queue).
std::string openssl_error(std::string_view fallback) {
  // Takes the earliest queued entry of this thread and drops the rest, so that a later failure
  // cannot report a stale cause.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

CryptoError make(CryptoError::Kind kind, std::string detail = {}) {
  return CryptoError{kind, std::move(detail)};
}

std::expected<void, CryptoError> check_key(KeyBytes key) {
  // OpenSSL takes the key as a bare pointer and reads a full AES-256 key from it, so a shorter one
  // would be read past its end.
  if (key.size() != kDataKeyLength) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKeyLength, {}, kDataKeyLength, key.size()});
  }
  return {};
}

// Describes the first UTF-8 fault of `s` (overlong forms, surrogates and
// values above U+10FFFF included), nothing when it is well formed.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto fault = text::find_utf8_fault(s);
  if (!fault) return std::nullopt;
  if (!fault->length) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index);
}

}  // namespace

std::string CryptoError::display() const {
  switch (kind) {
    case Kind::InvalidKeyLength:
      return fmt::format("AES-256 key must be exactly {} bytes, got {}", expected, actual);
    case Kind::CipherInit:
      return "Failed to create cipher: " + detail;
    case Kind::Rng:
      return "RNG failure: " + detail;
    case Kind::Encryption:
      return "Encryption failed: " + detail;
    case Kind::InvalidBase64:
      return "Invalid base64: " + detail;
    case Kind::CiphertextTooShort:
      return "Ciphertext too short";
    case Kind::DecryptionFailed:
      return "Decryption failed: invalid key or corrupted data";
    case Kind::InvalidUtf8:
      break;
  }
  return "Invalid UTF-8 in decrypted data: " + detail;
}

// A file that cannot be opened, a failed read and a wrong length all give nullopt; the caller
// cannot tell them apart.
std::optional<DataKey> read_key_file(const std::filesystem::path& path) {
  // Never through a link, like every file of the data folder.
  auto opened = open_private_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  // From here the descriptor is closed by hand, so nothing before the close may return.
  const int fd = opened->release();
  // Read one byte more than a key so that a longer file is told apart.
  std::array<std::uint8_t, kDataKeyLength + 1> buf{};
  std::size_t got = 0;
  bool failed = false;
  // A read may deliver fewer bytes than asked for, so this goes on until the buffer is full or the
  // file ends.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file longer than a key fills the buffer, so got is kDataKeyLength + 1 and the file is
  // refused rather than cut to a key.
  if (failed || got != kDataKeyLength) {
    OPENSSL_cleanse(buf.data(), buf.size());
    return std::nullopt;
  }
  DataKey key;
  std::copy_n(buf.begin(), kDataKeyLength, key.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext, KeyBytes key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  // OpenSSL takes lengths as int; a larger size would change its value in the cast further down.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kSealTagLength) {
    return std::unexpected(make(CryptoError::Kind::Encryption, "plaintext too large"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Chooses the cipher only. Key and nonce follow in a second init, once the nonce has been drawn.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(make(CryptoError::Kind::CipherInit, openssl_error("cipher context")));
  }
  std::string raw(kSealNonceLength + plaintext.size() + kSealTagLength, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // The nonce is drawn straight into the head of the output, anew on each call: GCM breaks down
  // when a nonce repeats under one key. No IV length is set on the context, so kSealNonceLength
  // has to be GCM's default of 12.
  if (RAND_bytes(out, static_cast<int>(kSealNonceLength)) != 1) {
    return std::unexpected(make(CryptoError::Kind::Rng, openssl_error("random source unavailable")));
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1) {
    return std::unexpected(make(CryptoError::Kind::CipherInit, openssl_error("key setup")));
  }
  int len = 0;
  // An empty plaintext skips the update and leaves len at 0; the output is then just nonce and
  // tag.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out + kSealNonceLength, &len,
                                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                                              static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(make(CryptoError::Kind::Encryption, openssl_error("encrypt")));
  }
  int fin = 0;
  // GCM adds no padding, so the ciphertext must be exactly as long as the plaintext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kSealNonceLength + len, &fin) != 1 ||
      static_cast<std::size_t>(len + fin) != plaintext.size()) {
    return std::unexpected(make(CryptoError::Kind::Encryption, openssl_error("finalise")));
  }
  // The tag exists only after the final step; it goes right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagLength),
                          out + kSealNonceLength + plaintext.size()) != 1) {
    return std::unexpected(make(CryptoError::Kind::Encryption, openssl_error("tag")));
  }
  return base64::encode(raw);
}

std::expected<std::string, CryptoError> decrypt_string(std::string_view sealed, KeyBytes key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  auto decoded = base64::decode(sealed);
  if (!decoded) return std::unexpected(make(CryptoError::Kind::InvalidBase64, std::move(decoded.error())));
  const std::string& raw = *decoded;
  // Less than a nonce is reported as too short; a whole nonce without room for a tag counts as a
  // failed decryption.
  if (raw.size() < kSealNonceLength) return std::unexpected(make(CryptoError::Kind::CiphertextTooShort));
  if (raw.size() < kSealNonceLength + kSealTagLength) {
    return std::unexpected(make(CryptoError::Kind::DecryptionFailed));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  // Cannot wrap below zero, because the check above guarantees room for nonce and tag. It is 0 for
  // an encrypted empty string.
  const std::size_t ct_len = raw.size() - kSealNonceLength - kSealTagLength;
  if (ct_len > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(make(CryptoError::Kind::DecryptionFailed));
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1) {
    return std::unexpected(make(CryptoError::Kind::CipherInit, openssl_error("cipher context")));
  }
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (ct_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kSealNonceLength, static_cast<int>(ct_len)) != 1) {
    // The cause is dropped on purpose: DecryptionFailed carries no detail, and the queue must not
    // leak into the next error.
    ERR_clear_error();
    return std::unexpected(make(CryptoError::Kind::DecryptionFailed));
  }
  // The tag is copied out: OpenSSL takes a non-const pointer.
  std::array<unsigned char, kSealTagLength> tag{};
  std::copy_n(in + kSealNonceLength + ct_len, kSealTagLength, tag.begin());
  int fin = 0;
  // The expected tag has to be set before the final step, which does the comparison. Until that
  // succeeds, the bytes in plain are unauthenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagLength), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    // Never hand back unchecked plaintext.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return std::unexpected(make(CryptoError::Kind::DecryptionFailed));
  }
  // Reached only with a matching tag, so a fault here means that the encrypted bytes themselves
  // were not UTF-8.
  if (auto fault = utf8_fault(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(make(CryptoError::Kind::InvalidUtf8, std::move(*fault)));
  }
  return plain;
}

// An empty value stays empty and gets no prefix; the key is not even checked then.
std::expected<std::string, CryptoError> seal_secret(std::string_view value, KeyBytes key) {
  if (value.empty()) return std::string();
  auto sealed = encrypt_string(value, key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::string out;
  out.reserve(kSealedPrefix.size() + sealed->size());
  out.append(kSealedPrefix);
  out.append(*sealed);
  return out;
}

std::expected<std::string, CryptoError> open_secret(std::string_view stored, KeyBytes key) {
  if (stored.empty()) return std::string();
  // The prefix alone decides. A value without it is returned as it is, whatever the key.
  if (is_sealed(stored)) return decrypt_string(stored.substr(kSealedPrefix.size()), key);
  return std::string(stored);
}

bool is_sealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

// Walks the longer length whatever the contents, so the time does not show where the first
// difference lies. The shorter text counts as padded with zeros, so "a" and "a" plus a NUL differ
// in no byte; the length flag that diff starts with tells them apart.
bool constant_time_eq(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = a.size() != b.size() ? 1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

}  // namespace mirbex::common
