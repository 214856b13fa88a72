/*
 * Calls Slack Web API methods and turns transport failures, unreadable answers and answers with ok
 * false into ChannelErrors. Each public method goes through post, which reports a failure as text
 * with a five-character stage prefix that post_error turns back into an error kind. A received
 * body is judged by its JSON whatever the HTTP status; the status serves to set a retry time,
 * which message_call alone asks for. The tokens and base address are set at construction, and the
 * calls do not change them.
 */
#include "plugins/slack/api.hpp"

#include <charconv>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "plugins/platform_http.hpp"

namespace mirbex::channel::plugins::slack {
namespace {

// 1 MiB, or 1048576 bytes. An answer that cannot be read within it ends as a "body:" error.
constexpr std::size_t kAnswerLimit = std::size_t{1} * 1024 * 1024;

}  // namespace

SlackApi::SlackApi(std::shared_ptr<http::HttpClient> http, const std::string& host, std::string bot_token,
                   std::string app_token)
    : http_(std::move(http)),
      base_(host + "/api"),
      bot_token_(std::move(bot_token)),
      app_token_(std::move(app_token)) {}

// Errors: "send:<why>" when no answer came ("wait:<why>" when the request
// never reached Slack: no connection came free), "body:<why>" when its body
// could not be read whole.
boost::asio::awaitable<std::expected<std::string, std::string>> SlackApi::post(
    std::string method, const std::string& token, std::string body,
    std::optional<std::chrono::milliseconds>* retry_after) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_ + "/" + method;
  request.headers.add("authorization", "Bearer " + token);
  // Calls without arguments pass an empty body and then send no content type either.
  if (!body.empty()) {
    request.headers.add("content-type", "application/json; charset=utf-8");
    request.body = std::move(body);
  }
  std::expected<std::string, std::string> out;
  std::expected<PlatformReply, PlatformCallError> reply;
  const PlatformCallLimits limits{.timeout = kRequestLimit, .body_limit = kAnswerLimit};
  reply = co_await platform_call(http_, std::move(request), limits);
  // No answer (a closed connection, the time limit): Slack may be out for a
  // while, and the same call may pass later.
  if (retry_after && !reply && reply.error().no_answer) *retry_after = kServerFaultWait;
  // With `sent` false there is no status or header to look at, so this path ends here. A failed
  // body read goes on, because its status may still set the retry time.
  if (!reply && !reply.error().sent) {
    out = std::unexpected((reply.error().unreached ? "wait:" : "send:") + reply.error().text);
    co_return out;
  }
  // Taken from the reply or from the error, so a 429 whose body broke off is still seen as a rate
  // limit. Its wait then replaces the server-fault wait that a missing answer may have set above.
  const int status = reply ? reply->status : reply.error().status;
  const http::Headers& headers = reply ? reply->headers : reply.error().headers;
  if (retry_after && status == 429) {
    // The wait when the header is absent or unusable.
    std::int64_t seconds = 1;
    if (auto header = headers.get("retry-after")) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
      // The whole header must be a non-negative number: "30" gives 30 s and "0" gives no wait,
      // while "30s", "-5", a date or a number too large for the type leaves 1 s.
      if (ec == std::errc() && end == header->data() + header->size() && value >= 0) seconds = value;
    }
    *retry_after = std::chrono::seconds(seconds);
  } else if (retry_after && status >= 500) {
    *retry_after = kServerFaultWait;
  }
  // Checked only after the status has been used, so that the caller gets the retry time along with
  // the body error.
  if (!reply) {
    out = std::unexpected("body:" + reply.error().text);
    co_return out;
  }
  out = std::move(reply->body);
  co_return out;
}

namespace {

// Slack's error codes of a token it will not take again.
bool refuses_token(std::string_view code) {
  // Codes are compared whole and case-sensitively; a code outside this list is not reported as a
  // refused credential.
  for (std::string_view refused : {"not_authed", "invalid_auth", "account_inactive", "token_revoked",
                                   "token_expired", "not_allowed_token_type"}) {
    if (code == refused) return true;
  }
  return false;
}

// The error of a post() that gave no body.
ChannelError post_error(const std::string& error, const std::string& sent_text,
                        const std::string& body_text) {
  // Each of the three prefixes is five characters long, which substr(5) relies on. "wait:pool
  // busy" becomes sent_text + "pool busy", marked as unreached; anything that is neither "wait:"
  // nor "send:" is taken as a body failure. A new prefix in post needs a branch here.
  if (error.rfind("wait:", 0) == 0)
    return ChannelError::connection_failed(sent_text + error.substr(5)).with_unreached();
  if (error.rfind("send:", 0) == 0) return ChannelError::connection_failed(sent_text + error.substr(5));
  return ChannelError::platform_api(body_text + error.substr(5));
}

}  // namespace

boost::asio::awaitable<ChannelResult<AuthTestResponse>> SlackApi::auth_test() const {
  // A placeholder that each path below replaces.
  ChannelResult<AuthTestResponse> out = std::unexpected(ChannelError::platform_api(""));
  std::string method = "auth.test";
  std::string none;
  std::expected<std::string, std::string> body;
  // No retry_after is passed, so errors from this call carry no retry time even after a 429.
  body = co_await post(std::move(method), bot_token_, std::move(none));
  if (!body) {
    out = std::unexpected(
        post_error(body.error(), "Slack auth.test failed: ", "Slack auth.test decode failed: "));
    co_return out;
  }
  auto answer = common::record::read_text<AuthTestResponse>(*body);
  if (!answer) {
    out = std::unexpected(
        ChannelError::platform_api("Slack auth.test decode failed: " + answer.error().message));
  } else if (!answer->ok) {
    out = std::unexpected(
        ChannelError::invalid_config("Slack bot token rejected: " + answer->error.value_or("unknown_error")));
  } else {
    out = std::move(*answer);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::string>> SlackApi::connections_open() const {
  // Not just a placeholder: this error is what the caller gets when Slack answers ok but the URL
  // is missing or empty.
  ChannelResult<std::string> out =
      std::unexpected(ChannelError::platform_api("Slack connections.open returned no URL"));
  std::string method = "apps.connections.open";
  std::string none;
  std::expected<std::string, std::string> body;
  body = co_await post(std::move(method), app_token_, std::move(none));
  if (!body) {
    out = std::unexpected(post_error(
        body.error(), "Slack connections.open failed: ", "Slack connections.open decode failed: "));
    co_return out;
  }
  auto answer = common::record::read_text<ConnectionsOpenResponse>(*body);
  if (!answer) {
    out = std::unexpected(
        ChannelError::platform_api("Slack connections.open decode failed: " + answer.error().message));
  } else if (!answer->ok) {
    const std::string code = answer->error.value_or("unknown_error");
    // Each refusal is an invalid configuration, but only the codes known to refuses_token also
    // mark the credential as refused.
    ChannelError error =
        ChannelError::invalid_config("Slack app token rejected (is Socket Mode enabled?): " + code);
    out =
        std::unexpected(refuses_token(code) ? std::move(error).with_credential_refused() : std::move(error));
  } else if (answer->url && !answer->url->empty()) {
    out = std::move(*answer->url);
  }
  co_return out;
}

boost::asio::awaitable<ChannelResult<MessageResponse>> SlackApi::message_call(std::string method,
                                                                              std::string body) const {
  ChannelResult<MessageResponse> out = std::unexpected(ChannelError::platform_api(""));
  // Copied because `method` is moved into post, while the error texts below still need the name.
  const std::string name = method;
  std::expected<std::string, std::string> answer_body;
  std::optional<std::chrono::milliseconds> retry_after;
  answer_body = co_await post(std::move(method), bot_token_, std::move(body), &retry_after);
  // A refusal that a later try may pass carries its retry time.
  const auto later = [&retry_after](ChannelError error) {
    // Reads retry_after by reference when called, so a value set after the lambda was made still
    // counts.
    return retry_after ? std::move(error).with_retry_after(*retry_after) : std::move(error);
  };
  if (!answer_body) {
    out = std::unexpected(later(post_error(
        answer_body.error(), "Slack " + name + " failed: ", "Slack " + name + " decode failed: ")));
    co_return out;
  }
  auto answer = common::record::read_text<MessageResponse>(*answer_body);
  // An HTML error page sent with a 503 ends up here: it is no JSON, but post has already set the
  // server-fault wait, so the decode error carries a retry time.
  if (!answer) {
    out = std::unexpected(
        later(ChannelError::platform_api("Slack " + name + " decode failed: " + answer.error().message)));
  } else if (!answer->ok) {
    const std::string code = answer->error.value_or("unknown_error");
    // Covers a rate limit told only in the body, without a 429 status. It must come before `later`
    // is called, and it keeps a wait that post has already set.
    if (code == "ratelimited" && !retry_after) retry_after = std::chrono::seconds(1);
    ChannelError error = later(ChannelError::platform_api("Slack " + name + " error: " + code));
    // A token refused (revoked, expired): the same call passes once the
    // bot's tokens are renewed, so a reply refused so is held, not lost.
    out =
        std::unexpected(refuses_token(code) ? std::move(error).with_credential_refused() : std::move(error));
  } else {
    out = std::move(*answer);
  }
  co_return out;
}

}  // namespace mirbex::channel::plugins::slack
