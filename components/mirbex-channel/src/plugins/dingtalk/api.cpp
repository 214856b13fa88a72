#include "plugins/dingtalk/api.hpp"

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

bool success_status(int status) { return status >= 200 && status < 300; }

// "HTTP 502", with the code and message of an error object when the body is one.
std::string dingtalk_status_text(int status, const std::string& body) {
  std::string out = "HTTP " + std::to_string(status);
  if (dingtalk_error_body(body)) out += " " + dingtalk_error_summary(body);
  return out;
}

// Whether DingTalk refused the app's own credentials (client id and
// secret): HTTP 401 or its "InvalidAuthentication" error object, on a call
// that carries them.
bool credentials_refused(int status, const std::string& body) {
  if (status == 401) return true;
  if (!dingtalk_error_body(body)) return false;
  return common::json::parse(body)->at("code").get<std::string>() == "InvalidAuthentication";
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
    co_return std::unexpected(
        marked_unanswered(ChannelError::connection_failed(what + reply.error().text), reply.error()));
  }
  if (credentials_refused(reply->status, reply->body))
    co_return std::unexpected(
        ChannelError::connection_failed("DingTalk token refused: " +
                                        dingtalk_status_text(reply->status, reply->body))
            .with_credential_refused());
  if (!success_status(reply->status)) {
    ChannelError error = ChannelError::connection_failed("DingTalk token request failed: " +
                                                         dingtalk_status_text(reply->status, reply->body));
    if (reply->status == 429 || reply->status >= 500)
      co_return std::unexpected(std::move(error).with_retry_after(kServerFaultWait));
    co_return std::unexpected(std::move(error));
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

template <class Reply>
boost::asio::awaitable<ChannelResult<Reply>> DingtalkApi::call(Endpoint endpoint, std::string body) {
  ChannelResult<Reply> out = std::unexpected(ChannelError(endpoint.kind, endpoint.failed));
  ChannelResult<std::string> token;
  token = co_await get_token();
  if (!token) {
    out = std::unexpected(std::move(token.error()));
    co_return out;
  }
  auto req = dingtalk_request(endpoint.method, host_ + endpoint.path, std::move(body), *token);
  std::expected<PlatformReply, PlatformCallError> reply;
  reply = co_await platform_call(client_, std::move(req));
  if (!reply) {
    const PlatformCallError& failed = reply.error();
    ChannelError error(endpoint.kind, (failed.sent ? endpoint.parse : endpoint.failed) + failed.text);
    // A body cut short after a server error is that error.
    if (failed.sent && failed.status >= 500) (void)std::move(error).with_retry_after(kServerFaultWait);
    // No answer (a closed connection, the time limit): the same call may pass later.
    out = std::unexpected(marked_unanswered(std::move(error), failed));
    co_return out;
  }
  const int status = reply->status;
  const std::string& text = reply->body;
  const bool token_refused = says_token_invalid(text);
  if (token_refused) clear_token();
  const bool error_body = dingtalk_error_body(text);
  if (dingtalk_pushed_back(status, text) || status >= 500) {
    // Over the rate, or a server fault (whatever its body: a gateway's
    // page is no JSON): the same call may pass after the plugin's wait.
    out = std::unexpected(ChannelError(endpoint.kind, endpoint.failed + dingtalk_status_text(status, text))
                              .with_retry_after(kServerFaultWait));
  } else if (error_body) {
    ChannelError error(endpoint.kind, endpoint.error + dingtalk_error_summary(text));
    // A refused access token is dropped above: the next call asks for a new one.
    out = std::unexpected(token_refused ? std::move(error).with_retry_after(kServerFaultWait)
                                        : std::move(error));
  } else if (!success_status(status)) {
    out = std::unexpected(ChannelError(endpoint.kind, endpoint.failed + ("HTTP " + std::to_string(status))));
  } else if (auto parsed = dingtalk_read<Reply>(text)) {
    out = std::move(*parsed);
  } else {
    out = std::unexpected(ChannelError(endpoint.kind, endpoint.parse + parsed.error()));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<RobotInfoResponse>> DingtalkApi::get_bot_info() {
  Endpoint endpoint{"POST",
                    "/v1.0/im/robot/info",
                    "DingTalk bot info request failed: ",
                    "DingTalk bot info parse failed: ",
                    "DingTalk bot info error ",
                    ChannelError::Kind::PlatformApi};
  ChannelResult<RobotInfoResponse> out;
  std::string body = "{}";
  out = co_await call<RobotInfoResponse>(std::move(endpoint), std::move(body));
  co_return out;
}

boost::asio::awaitable<ChannelResult<bool>> DingtalkApi::card_call(Endpoint endpoint, std::string body) {
  ChannelResult<bool> out;
  ChannelResult<SuccessResponse> answer;
  answer = co_await call<SuccessResponse>(std::move(endpoint), std::move(body));
  if (!answer) {
    out = std::unexpected(std::move(answer.error()));
  } else {
    out = answer->success == true;
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::create_card(CreateCardInstanceRequest request) {
  Endpoint endpoint{"POST",
                    "/v1.0/card/instances",
                    "DingTalk create card failed: ",
                    "DingTalk create card parse failed: ",
                    "DingTalk create card error ",
                    ChannelError::Kind::SendFailed};
  ChannelResult<void> out;
  ChannelResult<bool> done;
  std::string body = common::record::write_text(request);
  done = co_await card_call(std::move(endpoint), std::move(body));
  if (!done) {
    out = std::unexpected(std::move(done.error()));
  } else if (!*done) {
    out = std::unexpected(ChannelError::send_failed("DingTalk create card returned success=false"));
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::deliver_card(DeliverCardRequest request) {
  Endpoint endpoint{"POST",
                    "/v1.0/card/instances/deliver",
                    "DingTalk deliver card failed: ",
                    "DingTalk deliver card parse failed: ",
                    "DingTalk deliver card error ",
                    ChannelError::Kind::SendFailed};
  ChannelResult<void> out;
  ChannelResult<bool> done;
  std::string body = common::record::write_text(request);
  done = co_await card_call(std::move(endpoint), std::move(body));
  if (!done) {
    out = std::unexpected(std::move(done.error()));
  } else if (!*done) {
    dingtalk_api_logger()->warn("DingTalk deliver card returned success=false");
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::update_card(std::string out_track_id,
                                                                     Json card_param_map) {
  Endpoint endpoint{"PUT",
                    "/v1.0/card/instances",
                    "DingTalk update card failed: ",
                    "DingTalk update card parse failed: ",
                    "DingTalk update card error ",
                    ChannelError::Kind::SendFailed};
  UpdateCardRequest request;
  request.out_track_id = std::move(out_track_id);
  request.card_data.card_param_map = std::move(card_param_map);
  ChannelResult<void> out;
  ChannelResult<bool> done;
  std::string body = common::record::write_text(request);
  done = co_await card_call(std::move(endpoint), std::move(body));
  if (!done) out = std::unexpected(std::move(done.error()));
  co_return out;
}

boost::asio::awaitable<ChannelResult<void>> DingtalkApi::streaming_write(StreamingWriteRequest request) {
  Endpoint endpoint{"PUT",
                    "/v1.0/card/streaming",
                    "DingTalk streaming write failed: ",
                    "DingTalk streaming write parse failed: ",
                    "DingTalk streaming write error ",
                    ChannelError::Kind::SendFailed};
  ChannelResult<void> out;
  ChannelResult<bool> done;
  std::string body = common::record::write_text(request);
  done = co_await card_call(std::move(endpoint), std::move(body));
  if (!done) out = std::unexpected(std::move(done.error()));
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::optional<std::string>>> DingtalkApi::send_robot_message(
    SendRobotMessageRequest request) {
  Endpoint endpoint{
      "POST",
      request.open_conversation_id ? "/v1.0/robot/groupMessages/send" : "/v1.0/robot/oToMessages/batchSend",
      "DingTalk robot message send failed: ",
      "DingTalk robot message parse failed: ",
      "DingTalk robot message error ",
      ChannelError::Kind::SendFailed};
  ChannelResult<std::optional<std::string>> out;
  ChannelResult<SendRobotMessageResponse> answer;
  std::string body = common::record::write_text(request);
  answer = co_await call<SendRobotMessageResponse>(std::move(endpoint), std::move(body));
  if (!answer) {
    out = std::unexpected(std::move(answer.error()));
  } else {
    out = answer->process_query_key;
  }
  co_return out;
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
  if (credentials_refused(reply->status, reply->body))
    co_return std::unexpected(
        ChannelError::connection_failed("DingTalk stream registration refused: " +
                                        dingtalk_status_text(reply->status, reply->body))
            .with_credential_refused());
  if (!success_status(reply->status)) {
    ChannelError error = ChannelError::connection_failed(fmt::format(
        "DingTalk stream registration failed: HTTP {}, {} bytes", reply->status, reply->body.size()));
    if (reply->status == 429 || reply->status >= 500)
      (void)std::move(error).with_retry_after(kServerFaultWait);
    co_return std::unexpected(std::move(error));
  }
  co_return parse_register_response(static_cast<std::uint16_t>(reply->status), reply->body);
}

}  // namespace mirbex::channel::plugins::dingtalk
