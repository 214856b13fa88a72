#include "mirbex/common/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {

namespace {

// OpenSSL 3 looks an algorithm up by name (a lock and a table walk) on every
// one-shot call that names it through EVP_sha256() or HMAC(); the algorithms
// are fetched once here instead, and each thread keeps its own contexts.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// An HMAC context of this thread with SHA-256 chosen once (null when OpenSSL
// could not make one), and the key it was last given: a call under the same
// key (a service checking its tokens) starts from the keyed state instead of
// deriving the pads from the key again.
struct ThreadHmac {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
  std::string key;
  bool keyed = false;

  ThreadHmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx.reset(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
  }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;
  ~ThreadHmac() { OPENSSL_cleanse(key.data(), key.size()); }

  bool holds_key(std::string_view k) const {
    return keyed && k.size() == key.size() && CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0;
  }
  void remember(std::string_view k) {
    OPENSSL_cleanse(key.data(), key.size());
    key.assign(k);
    keyed = true;
  }
};

constinit PerThread<ThreadHmac> hmacs;

ThreadHmac& thread_hmac() { return hmacs.get(); }

}  // namespace

std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // The digest's own routine rather than EVP: EVP's first use in a process
  // sets up OpenSSL's algorithm providers and their name tables (about a
  // millisecond), and a local-mode start digests its per-launch token on the
  // way to serving, where nothing else needs them yet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(out.data()));
#pragma GCC diagnostic pop
  return out;
}

std::string sha256_hex(std::string_view bytes) { return text::hex_encode(sha256(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  ThreadHmac& hmac = thread_hmac();
  EVP_MAC_CTX* ctx = hmac.ctx.get();
  // A null key restarts from the last key given; any other key is passed.
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const bool same_key = hmac.holds_key(key);
  const auto* key_bytes = same_key      ? nullptr
                          : key.empty() ? &kNoKey
                                        : reinterpret_cast<const unsigned char*>(key.data());
  if (ctx != nullptr && !same_key) hmac.keyed = false;  // until the new key is in
  if (ctx == nullptr || EVP_MAC_init(ctx, key_bytes, same_key ? 0 : key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
    len = 0;  // a failure (no memory) gives an empty MAC, as the one-shot call did
    if (ctx != nullptr) hmac.keyed = false;
  } else if (!same_key) {
    hmac.remember(key);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  bool ok = false;

  void start() {
    ok = md != nullptr && sha256_md() != nullptr && EVP_DigestInit_ex2(md.get(), sha256_md(), nullptr) == 1;
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ctx_->start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::drain() {
  if (used_ > 0 && ctx_->ok) ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), buffer_.data(), used_) == 1;
  used_ = 0;
}

void Sha256::update(std::string_view bytes) {
  if (bytes.size() <= buffer_.size() - used_) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return;
  }
  drain();
  if (bytes.size() < buffer_.size()) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
  } else if (ctx_->ok) {
    ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) == 1;
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  drain();
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  // A failure (no memory) gives a digest of zeros.
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &length) != 1 || length != out.size()) {
    out.fill(0);
  }
  ctx_->start();
  return out;
}

namespace {
constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
}  // namespace

std::uint64_t check64(std::string_view bytes) {
  std::array<std::uint64_t, 4> lanes = {bytes.size(), kOdd, ~kOdd, bytes.size() * kOdd};
  const char* data = bytes.data();
  std::size_t at = 0;
  for (; at + 32 <= bytes.size(); at += 32) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + at + 8 * lane, 8);
      lanes[lane] = std::rotl((lanes[lane] ^ word) * kOdd, 31);
    }
  }
  std::uint64_t check = 0xcbf29ce484222325ULL;
  for (; at < bytes.size(); ++at) {
    check ^= static_cast<unsigned char>(data[at]);
    check *= 0x100000001b3ULL;
  }
  for (const auto lane : lanes) {
    check = (check ^ lane) * kOdd;
    check ^= check >> 29;
  }
  return check;
}

std::uint64_t mix64(std::uint64_t a, std::uint64_t b) {
  a = (a ^ b) * kOdd;
  return a ^ (a >> 29);
}

}  // namespace mirbex::common
