#include "plugins/lark/api.hpp"

#include <fmt/format.h>

#include "../platform_http.hpp"
#include "lark_log.hpp"

namespace mirbex::channel::plugins::lark {

namespace {

constexpr auto kTokenMargin = std::chrono::seconds(300);

http::ClientRequest lark_request(std::string method, std::string url, std::string body,
                                 const std::optional<std::string>& token) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.empty()) {
    req.headers.add("content-type", "application/json; charset=utf-8");
    req.body = std::move(body);
  }
  if (token) req.headers.add("authorization", "Bearer " + *token);
  return req;
}

template <class T>
std::expected<T, std::string> lark_read(const std::string& body) {
  auto read = common::record::read_text<T>(body);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

// Lark's codes of a caller over its rate limit: the platform's frequency
// limit, and the message calls' own.
constexpr std::int32_t kFrequencyLimited = 99991400;
constexpr std::int32_t kMessageFrequencyLimited = 230020;

// A send or update Lark pushed back on (HTTP 429 or a frequency-limit code,
// a server fault): the same call may pass later. Lark names no retry time,
// so the wait is the plugin's own.
ChannelError pushed_back(ChannelError error, int status, std::int32_t code = 0) {
  if (status == 429 || status >= 500 || code == kFrequencyLimited || code == kMessageFrequencyLimited)
    return std::move(error).with_retry_after(kServerFaultWait);
  return error;
}

bool success_status(int status) { return status >= 200 && status < 300; }

// Lark's answer to an app id and secret it refuses (status 401, or the code
// or words of "app secret invalid"): no later call passes with them.
constexpr std::int32_t kAppSecretInvalid = 10014;
ChannelError refused_credentials(ChannelError error, int status, std::int32_t code, const std::string& msg) {
  if (status == 401 || code == kAppSecretInvalid || msg.find("app secret invalid") != std::string::npos)
    return std::move(error).with_credential_refused();
  return error;
}

}  // namespace

LarkApi::LarkApi(std::shared_ptr<http::HttpClient> client, std::string host, std::string app_id,
                 std::string app_secret, std::shared_ptr<common::async::Clock> clock)
    : client_(std::move(client)),
      host_(std::move(host)),
      app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()) {}

void LarkApi::clear_token() {
  std::lock_guard hold(mutex_);
  token_.reset();
}

boost::asio::awaitable<ChannelResult<std::string>> LarkApi::get_token() {
  {
    std::lock_guard hold(mutex_);
    if (token_ && clock_->now() - token_->obtained_at + kTokenMargin < token_->lifetime)
      co_return token_->token;
  }
  co_return co_await refresh_token();
}

boost::asio::awaitable<ChannelResult<std::string>> LarkApi::refresh_token() {
  TenantAccessTokenRequest body{app_id_, app_secret_};
  auto req = lark_request("POST", host_ + "/open-apis/auth/v3/tenant_access_token/internal",
                          common::record::write_text(body), std::nullopt);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what = reply.error().sent ? "Lark token parse failed: " : "Lark token request failed: ";
    co_return std::unexpected(
        marked_unanswered(ChannelError::connection_failed(what + reply.error().text), reply.error()));
  }
  // A server fault or a caller over its limit (a gateway's page among
  // them) may pass later: a reply waiting for the token is held, not lost.
  auto parsed = lark_read<TenantAccessTokenResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(pushed_back(
        ChannelError::connection_failed("Lark token parse failed: " + parsed.error()), reply->status));
  if (parsed->code != 0)
    co_return std::unexpected(
        pushed_back(refused_credentials(ChannelError::connection_failed(fmt::format(
                                            "Lark token error (code={}): {}", parsed->code, parsed->msg)),
                                        reply->status, parsed->code, parsed->msg),
                    reply->status, parsed->code));
  if (!parsed->tenant_access_token)
    co_return std::unexpected(ChannelError::connection_failed("Lark token response missing token"));
  const std::chrono::seconds lifetime{parsed->expire.value_or(7200)};
  lark_api_logger()->debug("Lark token refreshed expires_in_secs={}", lifetime.count());
  {
    std::lock_guard hold(mutex_);
    token_ = TokenCache{*parsed->tenant_access_token, clock_->now(), lifetime};
  }
  co_return *parsed->tenant_access_token;
}

boost::asio::awaitable<ChannelResult<BotInfoData>> LarkApi::get_bot_info() {
  ChannelResult<std::string> token;
  token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto req = lark_request("GET", host_ + "/open-apis/bot/v3/info", std::string(), *token);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what = reply.error().sent ? "Lark bot info parse failed: " : "Lark bot info request failed: ";
    co_return std::unexpected(ChannelError::platform_api(what + reply.error().text));
  }
  if (says_token_invalid(reply->body)) clear_token();
  auto parsed = lark_read<BotInfoResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(ChannelError::platform_api("Lark bot info parse failed: " + parsed.error()));
  if (parsed->code != 0)
    co_return std::unexpected(ChannelError::connection_failed(
        fmt::format("Lark bot info error (code={}): {}", parsed->code, parsed->msg)));
  if (!parsed->bot) co_return std::unexpected(ChannelError::platform_api("Lark bot info returned no data"));
  co_return *parsed->bot;
}

boost::asio::awaitable<ChannelResult<std::string>> LarkApi::send_card(std::string chat_id, std::string card) {
  ChannelResult<std::string> token;
  token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  lark_api_logger()->debug("Sending Lark card message chat_id={}", chat_id);
  const char* id_type = chat_id.starts_with("ou_") ? "open_id" : "chat_id";
  SendCardRequest body{chat_id, "interactive", std::move(card)};
  auto req = lark_request("POST", host_ + "/open-apis/im/v1/messages?receive_id_type=" + id_type,
                          common::record::write_text(body), *token);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what =
        reply.error().sent ? "Lark send card parse failed: " : "Lark send card request failed: ";
    co_return std::unexpected(
        marked_unanswered(ChannelError::send_failed(what + reply.error().text), reply.error()));
  }
  if (says_token_invalid(reply->body)) clear_token();
  auto parsed = lark_read<SendMessageResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(pushed_back(
        ChannelError::send_failed("Lark send card parse failed: " + parsed.error()), reply->status));
  if (parsed->code != 0)
    co_return std::unexpected(
        pushed_back(ChannelError::send_failed(
                        fmt::format("Lark send card error (code={}): {}", parsed->code, parsed->msg)),
                    reply->status, parsed->code));
  if (!success_status(reply->status))
    co_return std::unexpected(
        pushed_back(ChannelError::send_failed(fmt::format("Lark send card failed: HTTP {}", reply->status)),
                    reply->status));
  if (!parsed->data) co_return std::unexpected(ChannelError::send_failed("Lark send card returned no data"));
  co_return parsed->data->message_id;
}

boost::asio::awaitable<ChannelResult<void>> LarkApi::update_card(std::string message_id, std::string card) {
  ChannelResult<std::string> token;
  token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  lark_api_logger()->debug("Updating Lark card message message_id={}", message_id);
  UpdateCardRequest body{std::move(card)};
  auto req = lark_request("PATCH", host_ + "/open-apis/im/v1/messages/" + message_id,
                          common::record::write_text(body), *token);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what =
        reply.error().sent ? "Lark update card parse failed: " : "Lark update card request failed: ";
    co_return std::unexpected(
        marked_unanswered(ChannelError::send_failed(what + reply.error().text), reply.error()));
  }
  if (says_token_invalid(reply->body)) clear_token();
  auto parsed = lark_read<GenericResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(pushed_back(
        ChannelError::send_failed("Lark update card parse failed: " + parsed.error()), reply->status));
  if (parsed->code == 0 && !success_status(reply->status))
    co_return std::unexpected(
        pushed_back(ChannelError::send_failed(fmt::format("Lark update card failed: HTTP {}", reply->status)),
                    reply->status));
  if (parsed->code == 0) co_return ChannelResult<void>{};
  lark_api_logger()->warn("Lark update card error code={} msg={}", parsed->code, parsed->msg);
  co_return std::unexpected(
      pushed_back(ChannelError::send_failed(
                      fmt::format("Lark update card error (code={}): {}", parsed->code, parsed->msg)),
                  reply->status, parsed->code));
}

ChannelResult<WsEndpointResponse> parse_ws_endpoint(const std::string& body) {
  auto read = common::record::read_text<WsEndpointResponse>(body);
  if (!read)
    return std::unexpected(ChannelError::connection_failed(fmt::format(
        "Lark WS endpoint parse failed: {} error, {} bytes", json_error_class(body), body.size())));
  return std::move(*read);
}

boost::asio::awaitable<ChannelResult<WsEndpointData>> LarkApi::get_ws_endpoint() {
  WsEndpointRequest body{app_id_, app_secret_};
  auto req =
      lark_request("POST", host_ + "/callback/ws/endpoint", common::record::write_text(body), std::nullopt);
  req.headers.add("locale", "zh");
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what =
        reply.error().sent ? "Lark WS endpoint read body failed: " : "Lark WS endpoint request failed: ";
    co_return std::unexpected(ChannelError::connection_failed(what + reply.error().text));
  }
  lark_api_logger()->debug("Lark WS endpoint response received status={} body_len={}", reply->status,
                           reply->body.size());
  auto parsed = parse_ws_endpoint(reply->body);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->code != 0)
    co_return std::unexpected(
        refused_credentials(ChannelError::connection_failed(fmt::format(
                                "Lark WS endpoint error (code={}): {}", parsed->code, parsed->msg)),
                            reply->status, parsed->code, parsed->msg));
  if (!success_status(reply->status))
    co_return std::unexpected(
        ChannelError::connection_failed(fmt::format("Lark WS endpoint error: HTTP {}", reply->status)));
  if (!parsed->data)
    co_return std::unexpected(ChannelError::connection_failed("Lark WS endpoint returned no URL"));
  co_return std::move(*parsed->data);
}

}  // namespace mirbex::channel::plugins::lark
