/*
 * Sends a platform API request, collects the whole reply, and sorts what went wrong into facts
 * that callers can act on. A failure leaves platform_call as a PlatformCallError;
 * marked_unanswered turns its no_answer and unreached flags into marks on a ChannelError, and
 * retold carries such marks over when a plugin rewords the error. The other functions look at a
 * reply body, to tell a refused token from other refusals or to name the kind of JSON failure.
 * Nothing here keeps state between calls or retries by itself.
 */
#include "platform_http.hpp"

#include <algorithm>
#include <cctype>

#include "mirbex/channel/plugins/req_err_text.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::channel::plugins {

boost::asio::awaitable<std::expected<PlatformReply, PlatformCallError>> platform_call(
    std::shared_ptr<http::HttpClient> client, http::ClientRequest request, PlatformCallLimits limits) {
  // The limit replaces the total and idle limits already in the request, while the connect limit
  // can only shrink: under a 30 s limit, a 10 s connect limit stays and a 60 s one becomes 30 s.
  request.total_timeout = limits.timeout;
  request.idle_timeout = limits.timeout;
  request.connect_timeout = std::min(request.connect_timeout, limits.timeout);
  // Copied before the request is moved into send, because both error paths need the URL for
  // req_err_text to take out of the message.
  const std::string url = request.url;
  std::expected<http::ClientResponse, http::ClientError> response;
  response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        PlatformCallError{.sent = false,
                          .text = req_err_text(response.error(), url),
                          .no_answer = leaves_no_answer(response.error().kind),
                          .unreached = response.error().kind == http::ClientErrorKind::ConnectionWait,
                          .status = 0,
                          .headers = {}});
  }
  std::expected<std::string, http::ClientError> body;
  body = co_await response->read_all(limits.body_limit);
  if (!body) {
    // `unreached` keeps its default of false here, since a status has already come back.
    co_return std::unexpected(PlatformCallError{.sent = true,
                                                .text = req_err_text(body.error(), url),
                                                .no_answer = leaves_no_answer(body.error().kind),
                                                .status = response->status(),
                                                .headers = response->headers()});
  }
  co_return PlatformReply{response->status(), response->headers(), std::move(*body)};
}

bool leaves_no_answer(http::ClientErrorKind kind) {
  using K = http::ClientErrorKind;
  switch (kind) {
    case K::Connect:
    case K::ConnectTimeout:
    case K::IdleTimeout:
    case K::Timeout:
    case K::Transfer:
    case K::ConnectionWait:
      return true;
    case K::InvalidRequest:
    case K::Tls:
    case K::TooLarge:
    case K::Cancelled:
    case K::Shutdown:
      return false;
  }
  return false;
}

ChannelError marked_unanswered(ChannelError error, const PlatformCallError& failed) {
  // A retry time the error already names wins over the general wait. The results are discarded, so
  // the marks must land in `error` itself, which is returned below.
  if (failed.no_answer && !error.retry_after()) (void)std::move(error).with_retry_after(kServerFaultWait);
  if (failed.unreached) (void)std::move(error).with_unreached();
  return error;
}

ChannelError retold(ChannelError::Kind kind, std::string text, const ChannelError& cause) {
  // Marks are copied one by one, so a new mark on ChannelError has to be added here or it is lost
  // when the error is reworded.
  ChannelError out(kind, std::move(text));
  if (cause.retry_after()) (void)std::move(out).with_retry_after(*cause.retry_after());
  if (cause.markup_refused()) (void)std::move(out).with_markup_refused();
  if (cause.credential_refused()) (void)std::move(out).with_credential_refused();
  if (cause.unreached()) (void)std::move(out).with_unreached();
  if (cause.retries_spent()) (void)std::move(out).with_retries_spent();
  return out;
}

namespace {

std::string lower_ascii(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

bool says_token_invalid(const std::string& body) {
  auto parsed = common::json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const Json& doc = *parsed;
  // Lark: the codes of an invalid or expired tenant access token.
  if (auto code = doc.find("code"); code != doc.end() && code->is_number_integer()) {
    const auto value = code->get<std::int64_t>();
    // Another integer code does not settle the matter; the message fields below are still checked.
    if (value == 99991663 || value == 99991668 || value == 99991677) return true;
  }
  // DingTalk: "InvalidAuthentication" or a message about the token.
  if (auto code = doc.find("code"); code != doc.end() && code->is_string()) {
    if (code->get<std::string>() == "InvalidAuthentication") return true;
  }
  for (const char* key : {"msg", "message"}) {
    auto found = doc.find(key);
    if (found == doc.end() || !found->is_string()) continue;
    const std::string text = lower_ascii(found->get<std::string>());
    // Both parts are required: "Token is expired" matches, while "invalid parameter" does not
    // because it never mentions a token.
    const bool token = text.find("token") != std::string::npos;
    if (token && (text.find("invalid") != std::string::npos || text.find("expired") != std::string::npos))
      return true;
  }
  return false;
}

}  // namespace mirbex::channel::plugins

namespace mirbex::channel::plugins {
// Meant for a body that has already failed to be read: one that parses is reported as "Data"
// without looking at its shape. "Eof" depends on the parser's own wording, so a change to that
// text would turn it into "Syntax".
const char* json_error_class(const std::string& body) {
  auto parsed = common::json::parse(body);
  if (parsed) return "Data";
  if (parsed.error().starts_with("EOF while")) return "Eof";
  return "Syntax";
}
}  // namespace mirbex::channel::plugins
