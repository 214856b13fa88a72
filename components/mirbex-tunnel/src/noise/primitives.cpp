/*
 * Wraps OpenSSL's X25519 and ChaCha20-Poly1305 calls and reports their failures as nullopt or
 * false. An X25519Key holds a parsed private key that its copies share, and static_x25519_key
 * keeps the latest static one in a process-wide slot behind a mutex. The two in-place functions do
 * the AEAD work on a buffer of body plus 16-byte tag; aead_seal and aead_open copy their input and
 * call them. Key loads and DH runs add to one shared counter.
 */
#include "noise/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace mirbex::tunnel::noise::primitive {

namespace {

// Deleters for the unique_ptr aliases below, so that each early return frees its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr std::size_t kTag = 16;

// Relaxed order is enough, as this is a tally that guards no other data. It goes up before the
// work, so failed attempts count too.
std::atomic<std::uint64_t> x25519_count{0};

}  // namespace

std::uint64_t x25519_operations() { return x25519_count.load(std::memory_order_relaxed); }

bool random_bytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without a call. RAND_bytes takes an int, so the size has to fit in one,
  // and only a result of 1 means success.
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<Key32> x25519_public(std::span<const std::uint8_t, 32> private_key) {
  x25519_count.fetch_add(1, std::memory_order_relaxed);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::nullopt;
  Key32 out{};
  // Goes in as the buffer's capacity and comes back as the length written, so both the result and
  // the length are tested.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

// Loads the key for a single use and so counts two operations; X25519Key saves the load when a key
// is used repeatedly.
std::optional<Key32> x25519(std::span<const std::uint8_t, 32> private_key,
                            std::span<const std::uint8_t, 32> peer_public) {
  auto key = X25519Key::from_private(private_key);
  if (!key) return std::nullopt;
  return key->dh(peer_public);
}

struct X25519Key::Object {
  Pkey key;
};

// The public half is read once here and kept beside the object, so public_key() needs no further
// library call.
std::optional<X25519Key> X25519Key::from_private(std::span<const std::uint8_t, 32> private_key) {
  x25519_count.fetch_add(1, std::memory_order_relaxed);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::nullopt;
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return X25519Key(std::make_shared<const Object>(Object{std::move(key)}), pub);
}

// Each call builds its own context and only reads the shared key object. An empty result means a
// library failure or a peer key that leads to an all-zero secret.
std::optional<Key32> X25519Key::dh(std::span<const std::uint8_t, 32> peer_public) const {
  x25519_count.fetch_add(1, std::memory_order_relaxed);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!object_ || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(object_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // A failed derive may have left part of the secret in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // The library refuses an all-zero result already; checked here as well so
  // that no library version lets a small-order key through.
  std::uint8_t any = 0;
  // Goes through all bytes with no early exit, so the time taken does not tell where the first
  // nonzero byte is.
  for (std::uint8_t b : out) any |= b;
  if (any == 0) return std::nullopt;
  return out;
}

// A cache of one entry: repeated calls with the same key skip the load, while two keys used in
// turn replace each other every time. The lock is held during the load, so threads arriving
// together with a new key build it once.
std::optional<X25519Key> static_x25519_key(std::span<const std::uint8_t, 32> private_key) {
  struct Slot {
    std::mutex mutex;
    Key32 private_key{};  // wiped when replaced
    std::optional<X25519Key> key;
  };
  static Slot* slot = new Slot;  // never destroyed: handshakes may run while the process exits
  std::lock_guard hold(slot->mutex);
  // slot->key is tested first, as there is nothing to compare with before the first load.
  // CRYPTO_memcmp takes the same time wherever the keys differ.
  if (slot->key && CRYPTO_memcmp(slot->private_key.data(), private_key.data(), private_key.size()) == 0)
    return slot->key;
  auto made = X25519Key::from_private(private_key);
  // Returns before the slot is touched, so the earlier entry stays valid.
  if (!made) return std::nullopt;
  OPENSSL_cleanse(slot->private_key.data(), slot->private_key.size());
  std::copy(private_key.begin(), private_key.end(), slot->private_key.begin());
  slot->key = std::move(made);
  return slot->key;
}

// Encrypts all but the last 16 bytes over themselves and writes the tag into those. The caller
// must never repeat a nonce under the same key; CipherState's counter sees to that.
bool aead_seal_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                        std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kTag) return false;
  const std::size_t body = buffer.size() - kTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return false;
  int len = 0;
  // A null output marks the input as associated data, which must go in before the body.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  int written = 0;
  // With a 16-byte buffer the body is empty and only the tag is made.
  if (body > 0) {
    // The cipher reads and writes the same bytes: ChaCha20 runs in place.
    if (EVP_EncryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(body)) != 1)
      return false;
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), buffer.data() + written, &len) != 1) return false;
  written += len;
  if (static_cast<std::size_t>(written) != body) return false;
  // The tag can be read only after the final step, which completes it.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, buffer.data() + body) == 1;
}

// The body is decrypted before the tag is compared, so nothing in the buffer may be used until
// this returns true.
bool aead_open_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                        std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kTag) return false;
  const std::size_t body = buffer.size() - kTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
    return false;
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  // The tag is taken out before the body is decrypted over itself.
  std::array<std::uint8_t, kTag> tag{};
  // In a 48-byte buffer the body is bytes 0 to 31 and the tag bytes 32 to 47.
  std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(body), buffer.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1) return false;
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(body)) != 1) {
      OPENSSL_cleanse(buffer.data(), body);
      return false;
    }
    written = len;
  }
  // The final call compares the tag. A stream cipher has no leftover block to write, but the call
  // still gets a valid place for output.
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1 || static_cast<std::size_t>(written) != body) {
    // Nothing of a message that did not verify stays readable.
    OPENSSL_cleanse(buffer.data(), body);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> aead_seal(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  // Reserved in full, so the resize that adds room for the tag does not move the plaintext to a
  // new block.
  out.reserve(plaintext.size() + kTag);
  out.assign(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + kTag);
  if (!aead_seal_in_place(key, nonce, ad, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                   const Nonce12& nonce, std::span<const std::uint8_t> ad,
                                                   std::span<const std::uint8_t> ciphertext) {
  // Also keeps the size subtraction at the end from wrapping.
  if (ciphertext.size() < kTag) return std::nullopt;
  std::vector<std::uint8_t> out(ciphertext.begin(), ciphertext.end());
  if (!aead_open_in_place(key, nonce, ad, out)) return std::nullopt;
  out.resize(ciphertext.size() - kTag);
  return out;
}

}  // namespace mirbex::tunnel::noise::primitive
