/*
 * Moves media between the Weixin CDN and this process, encrypted with AES-128 in ECB mode. For an
 * inbound item, resolve_aes_key finds the 16 key bytes and download_and_decrypt feeds each chunk
 * through an EcbCipher straight into the caller's descriptor. For an outbound one,
 * upload_buffer_to_cdn asks its caller for a ready ciphertext per attempt and returns the
 * parameter by which a message refers to the upload. A cipher or digest takes its updates in order
 * and is then ended once, by finish or hex. Failures come back as ChannelResult errors, while a
 * key of the wrong length throws.
 */
#include "plugins/weixin/cdn.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <stdexcept>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/white_space.hpp"
#include "plugins/platform_http.hpp"
#include "plugins/weixin/api.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::weixin {

namespace {

ChannelError unpad_error() { return ChannelError::decryption_failed("aes unpad: Unpad Error"); }

// Strips ASCII white space from both ends, so that a key sent with a trailing newline still has
// its exact length in hex_key.
std::string trim(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Turns 32 hex digits of either case into 16 bytes. Any other length or character gives nullopt,
// which resolve_aes_key takes as "not this form" and not yet as a failure.
std::optional<std::string> hex_key(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string out(16, '\0');
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives (4 << 4) | 15 = 79.
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

// Owns the context from here to the destructor. The size test stands before EVP_CipherInit_ex
// because OpenSSL gets only a pointer and would read 16 bytes whatever the view holds.
EcbCipher::EcbCipher(bool encrypt, std::string_view key16) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
  if (ctx_ == nullptr || key16.size() != 16 ||
      EVP_CipherInit_ex(ctx_, EVP_aes_128_ecb(), nullptr,
                        reinterpret_cast<const unsigned char*>(key16.data()), nullptr,
                        encrypt ? 1 : 0) != 1) {
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here. Freeing a null one does nothing.
    EVP_CIPHER_CTX_free(ctx_);
    throw std::invalid_argument("aes-128-ecb needs a 16-byte key");
  }
}

EcbCipher::~EcbCipher() { EVP_CIPHER_CTX_free(ctx_); }

std::string EcbCipher::update(std::string_view piece) {
  // One block more than the input, since bytes held back from earlier calls may come out with this
  // piece. When encrypting 10 bytes and then 10 more, the first call returns nothing and the
  // second 16 bytes, with 4 still held.
  std::string out(piece.size() + 16, '\0');
  int len = 0;
  std::size_t done = 0;
  // EVP lengths are ints: feed large pieces in parts.
  while (!piece.empty()) {
    // 2^30 stays below the largest int even with the extra block added to the output.
    const auto part = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
    EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data() + done), &len,
                     reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(part));
    done += static_cast<std::size_t>(len);
    piece.remove_prefix(part);
  }
  out.resize(done);
  return out;
}

// Ends the cipher, so it is called once, after the last update. Encrypting 20 bytes leaves 4 held,
// which are filled up with twelve bytes of value 12; after exactly 16 bytes a whole block of
// padding follows. Decrypting checks and removes that padding, so its last piece is 0 to 15 bytes
// long.
ChannelResult<std::string> EcbCipher::finish() {
  std::string out(16, '\0');
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return std::unexpected(unpad_error());
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string encrypt_aes_ecb(std::string_view plain, std::string_view key16) {
  EcbCipher cipher(true, key16);
  std::string out = cipher.update(plain);
  out += *cipher.finish();
  return out;
}

ChannelResult<std::string> decrypt_aes_ecb(std::string_view cipher_text, std::string_view key16) {
  if (cipher_text.empty() || cipher_text.size() % 16 != 0) return std::unexpected(unpad_error());
  EcbCipher cipher(false, key16);
  std::string out = cipher.update(cipher_text);
  auto rest = cipher.finish();
  if (!rest) return std::unexpected(rest.error());
  out += *rest;
  return out;
}

// Tries the item's key first. One that is not 32 hex digits is passed over without an error, and
// the media's key decides.
ChannelResult<std::string> resolve_aes_key(const std::optional<std::string>& item_key,
                                           const std::optional<std::string>& media_key) {
  if (item_key) {
    if (auto key = hex_key(trim(*item_key))) return std::move(*key);
  }
  if (!media_key)
    return std::unexpected(ChannelError::decryption_failed("no usable aes_key for inbound media"));
  auto decoded = common::base64::decode(trim(*media_key));
  if (!decoded) return std::unexpected(ChannelError::decryption_failed("aes_key base64: " + decoded.error()));
  // The decoded length tells the two forms apart: 16 bytes are the key itself, 32 are its hex
  // digits. 32 bytes that are not all hex digits end in the length error below, which then names
  // 32.
  if (decoded->size() == 16) return std::move(*decoded);
  if (decoded->size() == 32) {
    if (auto key = hex_key(*decoded)) return std::move(*key);
  }
  return std::unexpected(
      ChannelError::decryption_failed("unexpected aes_key length " + std::to_string(decoded->size())));
}

struct Md5::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr); }
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Md5::~Md5() = default;
void Md5::update(std::string_view piece) { EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()); }
// Finalises the digest, so no update may follow. The result has 32 hex digits.
std::string Md5::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string md5_hex(std::string_view bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.hex();
}

namespace {

// Callers append a path that begins with "/"; without this a base ending in "/" would give a
// double slash.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

asio::awaitable<ChannelResult<std::uint64_t>> download_and_decrypt(std::shared_ptr<http::HttpClient> client,
                                                                   std::string cdn_base, std::string ref,
                                                                   std::string key16, int fd,
                                                                   std::uint64_t cap) {
  http::ClientRequest request;
  request.url = trimmed_base(std::move(cdn_base)) + "/download?encrypted_query_param=" + percent_encode(ref);
  request.total_timeout = kPollTimeout;
  // The request is moved into send, and the error texts below still need its URL.
  const std::string url = request.url;
  std::expected<http::ClientResponse, http::ClientError> response;
  response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        ChannelError::platform_api("CDN download request error: " + req_err_text(response.error(), url)));
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(
        ChannelError::platform_api("CDN download failed (" + status_text(response->status()) + ")"));
  }
  // Throws when key16 is not 16 bytes long; a key from resolve_aes_key always is.
  EcbCipher cipher(false, key16);
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  for (;;) {
    std::expected<std::string, http::ClientError> chunk;
    chunk = co_await response->next_chunk();
    if (!chunk) {
      co_return std::unexpected(
          ChannelError::platform_api("CDN download body error: " + req_err_text(chunk.error(), url)));
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    received += chunk->size();
    // The ciphertext is at most 16 bytes over the plaintext.
    if (received > cap + 16) {
      response->cancel();
      co_return std::unexpected(
          ChannelError::platform_api("media larger than " + std::to_string(cap) + " bytes"));
    }
    const std::string plain = cipher.update(*chunk);
    if (auto ok = common::write_fully(fd, plain); !ok) {
      co_return std::unexpected(
          ChannelError::platform_api("write media temp file: " + std::system_category().message(ok.error())));
    }
    written += plain.size();
  }
  // Checked before finish, so an empty or cut-off body gives the same error as wrong padding. By
  // now fd may already hold plaintext, so after an error its content must not be used.
  if (received == 0 || received % 16 != 0) co_return std::unexpected(unpad_error());
  auto rest = cipher.finish();
  if (!rest) co_return std::unexpected(rest.error());
  if (auto ok = common::write_fully(fd, *rest); !ok) {
    co_return std::unexpected(
        ChannelError::platform_api("write media temp file: " + std::system_category().message(ok.error())));
  }
  written += rest->size();
  // The exact limit, known only once the padding is gone: 112 bytes of ciphertext pass the test
  // above with a cap of 100, yet may hold up to 111 bytes of plaintext.
  if (written > cap)
    co_return std::unexpected(
        ChannelError::platform_api("media larger than " + std::to_string(cap) + " bytes"));
  co_return written;
}

namespace {

// Accepts tabs and the ASCII characters from space to "~"; control characters and bytes above 0x7e
// are refused.
bool printable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<ChannelResult<std::string>> upload_buffer_to_cdn(std::shared_ptr<http::HttpClient> client,
                                                                 std::string cdn_base,
                                                                 std::string upload_param,
                                                                 std::string filekey, BodyMaker make_body) {
  // Both values are encoded because a "+", "/" or "&" in them would otherwise change the query.
  const std::string url = trimmed_base(std::move(cdn_base)) +
                          "/upload?encrypted_query_param=" + percent_encode(upload_param) +
                          "&filekey=" + percent_encode(filekey);
  // The last try's failure, with what it says of the CDN (no answer, never
  // reached: the same upload may pass later).
  ChannelError last_error = ChannelError::send_failed("");
  // Goes round again after a request without a reply or a status outside 2xx and 4xx, such as 503.
  // A failing make_body, a 4xx and a 2xx without a usable parameter end the upload at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto body = make_body();
    if (!body) co_return std::unexpected(body.error());
    http::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("Content-Type", "application/octet-stream");
    request.body = std::move(*body);
    const PlatformCallLimits limits{.timeout = kPollTimeout, .body_limit = std::size_t{64} * 1024};
    std::expected<PlatformReply, PlatformCallError> reply;
    reply = co_await platform_call(client, std::move(request), limits);
    if (!reply) {
      last_error = marked_unanswered(
          ChannelError::send_failed("CDN upload request error: " + reply.error().text), reply.error());
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) {
      auto param = reply->headers.get("x-encrypted-param");
      if (param && printable_header(*param)) co_return std::string(*param);
      co_return std::unexpected(
          ChannelError::platform_api("CDN upload succeeded but missing x-encrypted-param header"));
    }
    if (reply->status >= 400 && reply->status <= 499) {
      auto message = reply->headers.get("x-error-message");
      // A message with other bytes is left out of the error text; the status still names the
      // failure.
      std::string text = message && printable_header(*message) ? std::string(*message) : std::string();
      co_return std::unexpected(
          ChannelError::send_failed("CDN upload rejected (" + status_text(reply->status) + "): " + text));
    }
    last_error = ChannelError::send_failed("CDN upload server error (" + status_text(reply->status) + ")");
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace mirbex::channel::plugins::weixin
