#pragma once
// One call of a platform's API through the process's HTTP client, the one
// road every platform client takes: the request is sent under its time
// limit, the whole body read under its cap whatever the status (platforms
// answer errors with bodies of their own), with the two stages of failure
// kept apart for the callers' messages.
//
//   PlatformCallLimits limits{.timeout = kRequestLimit, .body_limit = kBodyLimit};
//   reply = co_await platform_call(client, std::move(request), limits);
//   if (!reply && !reply.error().sent) ...  // no answer came
//   if (!reply) ...                         // the body could not be read whole

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "mirbex/channel/error.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::channel::plugins {

// Whole-call limit of every platform API call.
inline constexpr std::chrono::seconds kPlatformCallTimeout{30};
// The largest reply body read.
inline constexpr std::size_t kPlatformBodyLimit = std::size_t{1} << 20;

// The whole call's time limit (also the limit without a byte; the connect
// limit is the client's own, or this when shorter) and the largest body read.
struct PlatformCallLimits {
  std::chrono::milliseconds timeout = kPlatformCallTimeout;
  std::size_t body_limit = kPlatformBodyLimit;
};

struct PlatformReply {
  int status = 0;
  http::Headers headers;  // (the retry time of a rate limit, a platform's own fields)
  std::string body;
};

struct PlatformCallError {
  bool sent = false;  // false: the request failed; true: reading the body did
  std::string text;   // req_err_text of the client error (no URL)
  // No whole answer came: the connection could not be made or closed before
  // the answer ended, or the time limit ran out. The platform may take the
  // same call later (an outage), so a send or an edit is tried again as after
  // a server fault (kServerFaultWait).
  bool no_answer = false;
  // The request never reached the platform: no connection to it came free
  // within the client's wait (also no answer, and no word of the platform).
  bool unreached = false;
  // When the body failed: the status and header fields that came before it.
  int status = 0;
  http::Headers headers;
};

boost::asio::awaitable<std::expected<PlatformReply, PlatformCallError>> platform_call(
    std::shared_ptr<http::HttpClient> client, http::ClientRequest request, PlatformCallLimits limits = {});

// Whether a client error of this kind left the call without a whole answer.
bool leaves_no_answer(http::ClientErrorKind kind);

// `error`, the channel error of the failed call `failed`, with the retry time
// of a server fault when no answer came and it names none, and marked as
// one that never reached the platform when it did not.
ChannelError marked_unanswered(ChannelError error, const PlatformCallError& failed);

// The failure `cause` told in the words of a caller (its kind and text),
// with every mark of the cause kept: its retry time, whether the platform
// refused the markup or the credentials, whether the call never reached the
// platform, whether the plugin spent its own retries on it. A plugin that
// wraps a failed call's error says the same of the platform as the call.
ChannelError retold(ChannelError::Kind kind, std::string text, const ChannelError& cause);

// Whether a reply body says the access token was refused as invalid or
// expired (the cached token must then be dropped).
bool says_token_invalid(const std::string& body);

}  // namespace mirbex::channel::plugins

namespace mirbex::channel::plugins {
// The class of a JSON reading failure of `body`: "Eof" (cut short or empty),
// "Syntax" (not JSON) or "Data" (JSON of the wrong shape).
const char* json_error_class(const std::string& body);
}  // namespace mirbex::channel::plugins
