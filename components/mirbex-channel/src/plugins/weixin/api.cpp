#include "plugins/weixin/api.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/response.hpp"
#include "plugins/platform_http.hpp"
#include "plugins/weixin/poll.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::weixin {

std::string status_text(int status) {
  const auto reason = http::reason_phrase(status);
  return std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(common::text::utf8_first_chars(text, count));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_https_url(std::string_view url) {
  if (url.size() < 9) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://") return false;
  const auto rest = url.substr(8);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  return !authority.empty() && authority.find('@') == std::string_view::npos && authority.front() != ':';
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RNG failure");
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::pair<std::int64_t, std::int64_t> ret_and_errcode(const Json& reply) {
  auto number = [&](const char* key) -> std::int64_t {
    if (!reply.is_object()) return 0;
    auto it = reply.find(key);
    if (it == reply.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    return 0;
  };
  return {number("ret"), number("errcode")};
}

namespace {

// The send error of a failed call: what the call said of the platform (a
// retry time, a call that never reached it) stays.
ChannelError send_error(std::string text, const ChannelError& cause) {
  return retold(ChannelError::Kind::SendFailed, std::move(text), cause);
}

// The send error of a reply that reports a failure. One that says the token
// was refused passes once a new login gives the bot another (the outbox
// holds the reply until then); any other may pass on a later try (a
// frequency limit names no retry time: the wait is the plugin's own).
ChannelError logical_error(std::int64_t ret, std::int64_t errcode) {
  auto error = ChannelError::send_failed("sendmessage error ret=" + std::to_string(ret) +
                                         " errcode=" + std::to_string(errcode));
  if (ret == kTokenExpiredCode || errcode == kTokenExpiredCode)
    return std::move(error).with_credential_refused();
  return std::move(error).with_retry_after(kServerFaultWait);
}

}  // namespace

WeixinApi::WeixinApi(std::shared_ptr<http::HttpClient> client, std::string base_url, std::string bot_token,
                     std::chrono::milliseconds connection_wait)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      bot_token_(std::move(bot_token)),
      connection_wait_(connection_wait) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  uin_ = common::base64::encode(random_bytes(4));
}

asio::awaitable<ChannelResult<std::string>> WeixinApi::finish(std::string path,
                                                              http::ClientRequest request) const {
  // (The request's own time limit is the call's.)
  const PlatformCallLimits limits{.timeout = request.total_timeout, .body_limit = kMaxReplyBytes};
  request.connection_wait = connection_wait_;
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(request), limits);
  if (!reply) {
    co_return std::unexpected(marked_unanswered(
        ChannelError::platform_api(path + " request failed: " + reply.error().text), reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    auto error = ChannelError::platform_api(path + " HTTP " + status_text(reply->status) + ": " +
                                            first_chars(reply->body, 200));
    // Over the rate, or a server fault: the same call may pass after a wait
    // (the service names none: the plugin's own).
    if (reply->status == 429 || reply->status >= 500)
      co_return std::unexpected(std::move(error).with_retry_after(kServerFaultWait));
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(reply->body);
}

asio::awaitable<ChannelResult<std::string>> WeixinApi::authenticated_post(
    std::string path, std::string body, std::chrono::milliseconds limit) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url_ + "/" + path;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("AuthorizationType", "ilink_bot_token");
  request.headers.add("Authorization", "Bearer " + bot_token_);
  request.headers.add("X-WECHAT-UIN", uin_);
  request.body = std::move(body);
  request.total_timeout = limit;
  ChannelResult<std::string> out = std::unexpected(ChannelError::platform_api(""));
  out = co_await finish(std::move(path), std::move(request));
  co_return out;
}

asio::awaitable<ChannelResult<Json>> WeixinApi::post_json(std::string path, std::string body,
                                                          std::chrono::milliseconds limit) const {
  ChannelResult<std::string> text = std::unexpected(ChannelError::platform_api(""));
  text = co_await authenticated_post(path, std::move(body), limit);
  if (!text) co_return std::unexpected(text.error());
  auto json = common::record::read_text<Json>(*text);
  if (!json)
    co_return std::unexpected(ChannelError::platform_api(path + " parse failed: " + json.error().message));
  co_return std::move(*json);
}

asio::awaitable<ChannelResult<void>> WeixinApi::send_message(std::string to_user_id, std::string text,
                                                             std::optional<std::string> context_token) const {
  weixin_logger()->debug("Sending WeChat message to_user_id={}", to_user_id);
  SendMessageRequest request;
  request.msg.to_user_id = to_user_id;
  request.msg.client_id = uuid_v4();
  SendMessageItem item;
  item.type = 1;
  item.text_item = SendTextItem{std::move(text)};
  request.msg.item_list.push_back(std::move(item));
  request.msg.context_token = std::move(context_token);
  std::string body = common::record::write_text(request);
  std::string path = "ilink/bot/sendmessage";
  ChannelResult<Json> reply = std::unexpected(ChannelError::platform_api(""));
  reply = co_await post_json(std::move(path), std::move(body), kSendTimeout);
  if (!reply) {
    weixin_logger()->warn("sendmessage failed to_user_id={} error={}", to_user_id, reply.error().display());
    co_return std::unexpected(send_error("sendmessage failed: " + reply.error().display(), reply.error()));
  }
  // A reply that reports a failure is one, as for media items.
  const auto [ret, errcode] = ret_and_errcode(*reply);
  if (ret != 0 || errcode != 0) {
    weixin_logger()->warn("sendmessage returned logical error to_user_id={} ret={} errcode={}", to_user_id,
                          ret, errcode);
    co_return std::unexpected(logical_error(ret, errcode));
  }
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<std::string>> WeixinApi::get_upload_url(GetUploadUrlRequest request) const {
  request.no_need_thumb = true;
  request.base_info = media_base_info();
  const auto media_type = request.media_type;
  std::string body = common::record::write_text(request);
  std::string path = "ilink/bot/getuploadurl";
  ChannelResult<Json> reply = std::unexpected(ChannelError::platform_api(""));
  reply = co_await post_json(std::move(path), std::move(body), kSendTimeout);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_object()) {
    auto it = reply->find("upload_param");
    if (it != reply->end() && it->is_string()) co_return it->get<std::string>();
  }
  weixin_logger()->warn("getuploadurl returned no upload_param media_type={} response_len={}", media_type,
                        reply->dump().size());
  co_return std::unexpected(ChannelError::send_failed("getuploadurl returned no upload_param"));
}

asio::awaitable<ChannelResult<void>> WeixinApi::send_item(std::string to_user_id, SendMessageItem item,
                                                          std::optional<std::string> context_token) const {
  SendMessageRequest request;
  request.msg.to_user_id = to_user_id;
  request.msg.client_id = uuid_v4();
  request.msg.item_list.push_back(std::move(item));
  request.msg.context_token = std::move(context_token);
  request.base_info = media_base_info();
  std::string body = common::record::write_text(request);
  std::string path = "ilink/bot/sendmessage";
  ChannelResult<Json> reply = std::unexpected(ChannelError::platform_api(""));
  reply = co_await post_json(std::move(path), std::move(body), kSendTimeout);
  if (!reply) {
    weixin_logger()->warn("send media item failed to_user_id={} error={}", to_user_id,
                          reply.error().display());
    co_return std::unexpected(send_error("send item failed: " + reply.error().display(), reply.error()));
  }
  const auto [ret, errcode] = ret_and_errcode(*reply);
  if (ret != 0 || errcode != 0) {
    weixin_logger()->warn("sendmessage(media) returned logical error to_user_id={} ret={} errcode={}",
                          to_user_id, ret, errcode);
    co_return std::unexpected(logical_error(ret, errcode));
  }
  co_return ChannelResult<void>{};
}

asio::awaitable<ChannelResult<std::string>> WeixinApi::ilink_get(
    std::string path, std::vector<std::pair<std::string, std::string>> query) const {
  http::ClientRequest request;
  request.method = "GET";
  request.url = base_url_ + "/" + path;
  char sep = '?';
  for (const auto& [key, value] : query) {
    request.url += sep;
    request.url += percent_encode(key) + "=" + percent_encode(value);
    sep = '&';
  }
  request.headers.add("iLink-App-ClientVersion", "1");
  request.total_timeout = kLoginRequestTimeout;
  ChannelResult<std::string> out = std::unexpected(ChannelError::platform_api(""));
  out = co_await finish(std::move(path), std::move(request));
  co_return out;
}

namespace {

template <class T>
ChannelResult<T> read_reply(const std::string& path, const ChannelResult<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  auto read = common::record::read_text<T>(*body);
  if (!read)
    return std::unexpected(ChannelError::platform_api(path + " parse failed: " + read.error().message));
  return std::move(*read);
}

std::vector<std::pair<std::string, std::string>> one_pair(std::string key, std::string value) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back(std::move(key), std::move(value));
  return q;
}

}  // namespace

asio::awaitable<ChannelResult<QrCodeData>> WeixinApi::get_bot_qrcode() const {
  weixin_logger()->debug("Fetching WeChat QR code");
  const std::string path = "ilink/bot/get_bot_qrcode";
  ChannelResult<std::string> body = std::unexpected(ChannelError::platform_api(""));
  const auto query = one_pair("bot_type", "3");
  body = co_await ilink_get(path, query);
  auto flat = read_reply<QrCodeData>(path, body);
  if (flat && flat->qrcode) co_return std::move(*flat);
  body = co_await ilink_get(path, query);
  auto wrapped = read_reply<ILinkQrResponse>(path, body);
  if (!wrapped) co_return std::unexpected(wrapped.error());
  if (!wrapped->data)
    co_return std::unexpected(ChannelError::platform_api("get_bot_qrcode returned no data"));
  co_return std::move(*wrapped->data);
}

asio::awaitable<ChannelResult<QrCodeStatusData>> WeixinApi::get_qrcode_status(std::string ticket) const {
  const std::string path = "ilink/bot/get_qrcode_status";
  ChannelResult<std::string> body = std::unexpected(ChannelError::platform_api(""));
  const auto query = one_pair("qrcode", ticket);
  body = co_await ilink_get(path, query);
  auto flat = read_reply<QrCodeStatusData>(path, body);
  if (flat && flat->status) co_return std::move(*flat);
  body = co_await ilink_get(path, query);
  auto wrapped = read_reply<ILinkStatusResponse>(path, body);
  if (!wrapped) co_return std::unexpected(wrapped.error());
  if (!wrapped->data)
    co_return std::unexpected(ChannelError::platform_api("get_qrcode_status returned no data"));
  co_return std::move(*wrapped->data);
}

}  // namespace mirbex::channel::plugins::weixin
