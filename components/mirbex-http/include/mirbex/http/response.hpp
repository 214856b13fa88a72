#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/http/headers.hpp"
#include "mirbex/http/websocket.hpp"

namespace mirbex::http {

// A body made while it is sent (server-sent events, say). The server writes
// the head (chunked transfer coding; HTTP/1.0: the body runs until the
// connection closes), then each piece as `next` gives it, and ends the body
// when `next` gives none; the connection closes after it. When the client
// goes away, or the server drains, the wait in `next` is cancelled and the
// body dropped. A reply to HEAD drops the body unread.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // The next piece (an empty one is skipped), or none at the end.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Asked at the end: false when the body ended short (what it is read from
  // failed under it), so that the reply is cut off (the connection closed
  // without the last chunk) and never taken for a whole one.
  virtual bool ended_whole() const { return true; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by accept_websocket: the server completes the upgrade and hands the
  // connection to this handler instead of writing the reply.
  std::shared_ptr<const WebSocketHandler> upgrade;
  // Set by streamed(): the body comes from here, `body` is not sent.
  std::shared_ptr<StreamBody> stream;

  // `body` with Content-Type application/json.
  static Response json(int status, std::string body);
  // `body` with Content-Type text/plain; charset=utf-8.
  static Response text(int status, std::string body);
  // No body, no Content-Type.
  static Response empty(int status);
  // A streamed body with its Content-Type.
  static Response streamed(int status, std::string content_type, std::shared_ptr<StreamBody> body);
};

// The standard reason phrase of a status code ("Service Unavailable"); empty
// for a code without one.
std::string_view reason_phrase(int status);

}  // namespace mirbex::http
