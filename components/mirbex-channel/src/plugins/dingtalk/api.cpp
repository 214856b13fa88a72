#include "mirbex/channel/plugins/dingtalk/api.hpp"

#include <fmt/format.h>

#include "../platform_http.hpp"
#include "dingtalk_log.hpp"

namespace mirbex::channel::plugins::dingtalk {

namespace {

constexpr auto kDingtalkTokenMargin = std::chrono::seconds(300);

http::ClientRequest dingtalk_request(std::string method, std::string url, std::string body,
                                     const std::optional<std::string>& token) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.add("content-type", "application/json");
  req.body = std::move(body);
  if (token) req.headers.add("x-acs-dingtalk-access-token", *token);
  return req;
}

template <class T>
std::expected<T, std::string> dingtalk_read(const std::string& body) {
  auto read = common::record::read_text<T>(body);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

// Whether a reply body is DingTalk's error object ({"code": "...",
// "message": "..."} with a request id), as opposed to a result.
bool dingtalk_error_body(const std::string& body) {
  auto parsed = common::json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto code = parsed->find("code");
  return code != parsed->end() && code->is_string() && !code->get<std::string>().empty() &&
         parsed->contains("message");
}

std::string dingtalk_error_summary(const std::string& body) {
  auto parsed = common::json::parse(body);
  std::string code, message;
  if (parsed && parsed->is_object()) {
    if (auto c = parsed->find("code"); c != parsed->end() && c->is_string()) code = c->get<std::string>();
    if (auto m = parsed->find("message"); m != parsed->end() && m->is_string())
      message = m->get<std::string>();
  }
  return fmt::format("(code={}): {}", code, message);
}

// Whether DingTalk pushed back on a call as over the caller's rate: HTTP
// 429 or an error object naming a QPS limit. DingTalk names no retry time;
// the same call may pass after the plugin's own wait.
bool dingtalk_pushed_back(int status, const std::string& body) {
  if (status == 429) return true;
  if (!dingtalk_error_body(body)) return false;
  auto parsed = common::json::parse(body);
  return parsed->at("code").get<std::string>().find("QpsLimit") != std::string::npos;
}

}  // namespace

DingtalkApi::DingtalkApi(std::shared_ptr<http::HttpClient> client, std::string host, std::string client_id,
                         std::string client_secret, std::shared_ptr<common::async::Clock> clock)
    : client_(std::move(client)),
      host_(std::move(host)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      clock_(clock ? std::move(clock) : common::async::steady_clock_source()) {}

void DingtalkApi::clear_token() {
  std::lock_guard hold(mutex_);
  token_.reset();
}

boost::asio::awaitable<ChannelResult<std::string>> DingtalkApi::get_token() {
  {
    std::lock_guard hold(mutex_);
    if (token_ && clock_->now() - token_->obtained_at + kDingtalkTokenMargin < token_->lifetime)
      co_return token_->token;
  }
  AccessTokenRequest body{client_id_, client_secret_};
  auto req = dingtalk_request("POST", host_ + "/v1.0/oauth2/accessToken", common::record::write_text(body),
                              std::nullopt);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what =
        reply.error().sent ? "DingTalk token parse failed: " : "DingTalk token request failed: ";
    co_return std::unexpected(ChannelError::connection_failed(what + reply.error().text));
  }
  auto parsed = dingtalk_read<AccessTokenResponse>(reply->body);
  if (!parsed)
    co_return std::unexpected(
        ChannelError::connection_failed("DingTalk token parse failed: " + parsed.error()));
  if (parsed->errcode && *parsed->errcode != 0)
    co_return std::unexpected(ChannelError::connection_failed(fmt::format(
        "DingTalk token error (code={}): {}", *parsed->errcode, parsed->errmsg.value_or("unknown"))));
  if (!parsed->access_token)
    co_return std::unexpected(ChannelError::connection_failed("DingTalk token response missing token"));
  const std::chrono::seconds lifetime{parsed->expire_in.value_or(7200)};
  dingtalk_api_logger()->debug("DingTalk token refreshed expires_in_secs={}", lifetime.count());
  {
    std::lock_guard hold(mutex_);
    token_ = TokenCache{*parsed->access_token, clock_->now(), lifetime};
  }
  co_return *parsed->access_token;
}

boost::asio::awaitable<ChannelResult<std::string>> DingtalkApi::call(std::string method, std::string path,
                                                                     std::string body, CallText text,
                                                                     ChannelError::Kind kind) {
  ChannelResult<std::string> token;
  token = co_await get_token();
  if (!token) co_return std::unexpected(token.error());
  auto req = dingtalk_request(std::move(method), host_ + path, std::move(body), *token);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what = reply.error().sent ? text.parse : text.failed;
    co_return std::unexpected(ChannelError(kind, what + reply.error().text));
  }
  if (says_token_invalid(reply->body)) clear_token();
  if (dingtalk_pushed_back(reply->status, reply->body))
    co_return std::unexpected(ChannelError(kind, text.failed + ("HTTP " + std::to_string(reply->status) +
                                                                " " + dingtalk_error_summary(reply->body)))
                                  .with_retry_after(kServerFaultWait));
  co_return std::move(reply->body);
}

boost::asio::awaitable<ChannelResult<RobotInfoResponse>> DingtalkApi::get_bot_info() {
  constexpr CallText text{"DingTalk bot info request failed: ", "DingTalk bot info parse failed: "};
  ChannelResult<std::string> body;
  std::string call_method = "POST";
  std::string call_path = "/v1.0/im/robot/info";
  std::string call_body = "{}";
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::PlatformApi);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<RobotInfoResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::platform_api(text.parse + parsed.error()));
  co_return *parsed;
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::create_card(CreateCardInstanceRequest request) {
  constexpr CallText text{"DingTalk create card failed: ", "DingTalk create card parse failed: "};
  ChannelResult<std::string> body;
  std::string call_method = "POST";
  std::string call_path = "/v1.0/card/instances";
  std::string call_body = common::record::write_text(request);
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::SendFailed);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<SuccessResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::send_failed(text.parse + parsed.error()));
  if (parsed->success != true)
    co_return std::unexpected(ChannelError::send_failed("DingTalk create card returned success=false"));
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::deliver_card(DeliverCardRequest request) {
  constexpr CallText text{"DingTalk deliver card failed: ", "DingTalk deliver card parse failed: "};
  ChannelResult<std::string> body;
  std::string call_method = "POST";
  std::string call_path = "/v1.0/card/instances/deliver";
  std::string call_body = common::record::write_text(request);
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::SendFailed);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<SuccessResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::send_failed(text.parse + parsed.error()));
  if (parsed->success != true) dingtalk_api_logger()->warn("DingTalk deliver card returned success=false");
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::update_card(std::string out_track_id,
                                                                     Json card_param_map) {
  constexpr CallText text{"DingTalk update card failed: ", "DingTalk update card parse failed: "};
  UpdateCardRequest request;
  request.out_track_id = std::move(out_track_id);
  request.card_data.card_param_map = std::move(card_param_map);
  ChannelResult<std::string> body;
  std::string call_method = "PUT";
  std::string call_path = "/v1.0/card/instances";
  std::string call_body = common::record::write_text(request);
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::SendFailed);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<SuccessResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::send_failed(text.parse + parsed.error()));
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::streaming_write(StreamingWriteRequest request) {
  constexpr CallText text{"DingTalk streaming write failed: ", "DingTalk streaming write parse failed: "};
  ChannelResult<std::string> body;
  std::string call_method = "PUT";
  std::string call_path = "/v1.0/card/streaming";
  std::string call_body = common::record::write_text(request);
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::SendFailed);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<SuccessResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::send_failed(text.parse + parsed.error()));
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> DingtalkApi::send_robot_message(
    SendRobotMessageRequest request) {
  constexpr CallText text{"DingTalk robot message send failed: ", "DingTalk robot message parse failed: "};
  const std::string path =
      request.open_conversation_id ? "/v1.0/robot/groupMessages/send" : "/v1.0/robot/oToMessages/batchSend";
  ChannelResult<std::string> body;
  std::string call_method = "POST";
  std::string call_path = path;
  std::string call_body = common::record::write_text(request);
  body = co_await call(std::move(call_method), std::move(call_path), std::move(call_body), text,
                       ChannelError::Kind::SendFailed);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = dingtalk_read<SendRobotMessageResponse>(*body);
  if (!parsed) co_return std::unexpected(ChannelError::send_failed(text.parse + parsed.error()));
  // An error object instead of a result: the message was not sent.
  if (!parsed->process_query_key && dingtalk_error_body(*body))
    co_return std::unexpected(
        ChannelError::send_failed("DingTalk robot message error " + dingtalk_error_summary(*body)));
  co_return parsed->process_query_key;
}

ChannelResult<RegisterStreamResponse> parse_register_response(std::uint16_t status, const std::string& body) {
  auto read = common::record::read_text<RegisterStreamResponse>(body);
  if (!read)
    return std::unexpected(ChannelError::connection_failed(
        fmt::format("DingTalk stream registration parse failed: HTTP {}, {} bytes, {} error", status,
                    body.size(), json_error_class(body))));
  return std::move(*read);
}

boost::asio::awaitable<ChannelResult<RegisterStreamResponse>> DingtalkApi::register_stream() {
  RegisterStreamRequest request;
  request.client_id = client_id_;
  request.client_secret = client_secret_;
  request.subscriptions = {{"EVENT", "*"},
                           {"CALLBACK", "/v1.0/im/bot/messages/get"},
                           {"CALLBACK", "/v1.0/card/instances/callback"}};
  request.ua = "mirbex-core";
  auto req = dingtalk_request("POST", host_ + "/v1.0/gateway/connections/open",
                              common::record::write_text(request), std::nullopt);
  req.headers.add("accept", "application/json");
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const char* what = reply.error().sent ? "DingTalk stream registration read body failed: "
                                          : "DingTalk stream registration failed: ";
    co_return std::unexpected(ChannelError::connection_failed(what + reply.error().text));
  }
  dingtalk_api_logger()->debug("DingTalk stream registration response received status={} body_len={}",
                               reply->status, reply->body.size());
  co_return parse_register_response(static_cast<std::uint16_t>(reply->status), reply->body);
}

}  // namespace mirbex::channel::plugins::dingtalk
