#pragma once
// The Weixin media CDN and its cipher: AES-128 in ECB mode with PKCS#7
// padding (OpenSSL), the key forms a message may carry, downloads decrypted
// into a file as they arrive (with a size cap), and uploads whose body is
// made afresh for every attempt.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/error.hpp"
#include "mirbex/http/client.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace mirbex::channel::plugins::weixin {

// The ciphertext: (size / 16 + 1) * 16 bytes.
std::string encrypt_aes_ecb(std::string_view plain, std::string_view key16);
// "aes unpad: Unpad Error" for empty input, a size not a multiple of 16 or
// wrong padding (DecryptionFailed).
ChannelResult<std::string> decrypt_aes_ecb(std::string_view cipher, std::string_view key16);

// A cipher fed piece by piece.
class EcbCipher {
 public:
  EcbCipher(bool encrypt, std::string_view key16);
  ~EcbCipher();
  EcbCipher(const EcbCipher&) = delete;
  EcbCipher& operator=(const EcbCipher&) = delete;
  // What is ready so far (decryption holds back its last block).
  std::string update(std::string_view piece);
  // The rest; for decryption an error when the padding is wrong.
  ChannelResult<std::string> finish();

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

// The 16-byte key of an inbound media: the item's 32 hex digits, else the
// media's base64 key (16 raw bytes, or 32 hex digits).
ChannelResult<std::string> resolve_aes_key(const std::optional<std::string>& item_key,
                                           const std::optional<std::string>& media_key);

std::string md5_hex(std::string_view bytes);

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view piece);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Downloads "<cdn>/download?encrypted_query_param=<ref>" and writes the
// plaintext to `fd` as it arrives; the plaintext's size, or an error
// ("CDN download failed (404 Not Found)", "media larger than <cap> bytes", ...).
boost::asio::awaitable<ChannelResult<std::uint64_t>> download_and_decrypt(
    std::shared_ptr<http::HttpClient> client, std::string cdn_base, std::string ref, std::string key16,
    int fd, std::uint64_t cap);

// Up to 3 POSTs of the body `make_body` gives (called once per attempt, so
// that no attempt keeps a copy of an earlier one); the x-encrypted-param of
// the answer.
using BodyMaker = std::function<ChannelResult<std::string>()>;
boost::asio::awaitable<ChannelResult<std::string>> upload_buffer_to_cdn(
    std::shared_ptr<http::HttpClient> client, std::string cdn_base, std::string upload_param,
    std::string filekey, BodyMaker make_body);

}  // namespace mirbex::channel::plugins::weixin
