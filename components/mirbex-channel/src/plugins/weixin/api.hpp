#pragma once
// The client of the Weixin (iLink) bot API: authenticated JSON POSTs with
// the bot token and a per-client random UIN, the text and media sends and
// the upload address; and the two unauthenticated GETs of the QR login.
// Immutable after construction: shared by the plugin, its poll task and
// concurrent sends. Every call goes through the process's one HTTP client;
// errors carry the client's text without the URL.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/channel/error.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/http/client.hpp"
#include "plugins/weixin/types.hpp"

namespace mirbex::channel::plugins::weixin {

inline const common::ComponentLogger weixin_logger{"mirbex_channel::weixin"};

inline constexpr std::chrono::seconds kSendTimeout{15};
inline constexpr std::chrono::seconds kPollTimeout{45};
inline constexpr std::chrono::seconds kLoginRequestTimeout{40};
// The largest reply body read from the bot API (a getupdates batch included).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// "<code> <reason phrase>" ("502 Bad Gateway", "599 <unknown status code>").
std::string status_text(int status);
// The first 200 characters of a text (never a split character).
std::string first_chars(std::string_view text, std::size_t count);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

class WeixinApi {
 public:
  // Trailing "/" of the base URL are removed; the UIN is drawn here. A call
  // waits at most `connection_wait` in the client's line for a connection
  // (ClientRequest::connection_wait).
  WeixinApi(std::shared_ptr<http::HttpClient> client, std::string base_url, std::string bot_token,
            std::chrono::milliseconds connection_wait = http::ClientRequest{}.connection_wait);

  const std::string& base_url() const { return base_url_; }
  const std::string& uin() const { return uin_; }
  const std::shared_ptr<http::HttpClient>& client() const { return client_; }

  // POST base/path with the bot headers; the 2xx body, or "<path> request
  // failed: ..", "<path> HTTP <status>: <200 chars>".
  boost::asio::awaitable<ChannelResult<std::string>> authenticated_post(
      std::string path, std::string body, std::chrono::milliseconds limit) const;
  // The same as a JSON value ("<path> parse failed: .." for a body that is none).
  boost::asio::awaitable<ChannelResult<Json>> post_json(std::string path, std::string body,
                                                        std::chrono::milliseconds limit) const;

  boost::asio::awaitable<ChannelResult<void>> send_message(std::string to_user_id, std::string text,
                                                           std::optional<std::string> context_token) const;
  boost::asio::awaitable<ChannelResult<std::string>> get_upload_url(GetUploadUrlRequest request) const;
  boost::asio::awaitable<ChannelResult<void>> send_item(std::string to_user_id, SendMessageItem item,
                                                        std::optional<std::string> context_token) const;

  // GET base/path?query with only iLink-App-ClientVersion: 1; the 2xx body.
  boost::asio::awaitable<ChannelResult<std::string>> ilink_get(
      std::string path, std::vector<std::pair<std::string, std::string>> query) const;
  boost::asio::awaitable<ChannelResult<QrCodeData>> get_bot_qrcode() const;
  boost::asio::awaitable<ChannelResult<QrCodeStatusData>> get_qrcode_status(std::string ticket) const;

 private:
  boost::asio::awaitable<ChannelResult<std::string>> finish(std::string path,
                                                            http::ClientRequest request) const;

  std::shared_ptr<http::HttpClient> client_;
  std::string base_url_;
  std::string bot_token_;
  std::string uin_;
  std::chrono::milliseconds connection_wait_;
};

// Reads `ret` / `errcode` as signed 64-bit numbers (anything else counts as 0).
std::pair<std::int64_t, std::int64_t> ret_and_errcode(const Json& reply);

// Whether `url` is an absolute https URL with a host.
bool is_https_url(std::string_view url);

// A version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();
// `n` bytes from the system's secure random source.
std::string random_bytes(std::size_t n);
std::string hex_lower(std::string_view bytes);

}  // namespace mirbex::channel::plugins::weixin
