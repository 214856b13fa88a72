#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mirbex/http/headers.hpp"
#include "mirbex/http/websocket.hpp"

namespace mirbex::http {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by accept_websocket: the server completes the upgrade and hands the
  // connection to this handler instead of writing the reply.
  std::shared_ptr<const WebSocketHandler> upgrade;

  // `body` with Content-Type application/json.
  static Response json(int status, std::string body);
  // `body` with Content-Type text/plain; charset=utf-8.
  static Response text(int status, std::string body);
  // No body, no Content-Type.
  static Response empty(int status);
};

// The standard reason phrase of a status code ("Service Unavailable"); empty
// for a code without one.
std::string_view reason_phrase(int status);

}  // namespace mirbex::http
