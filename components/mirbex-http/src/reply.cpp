/*
 * Turns API errors and ready-made JSON text into replies, all through Response::json.
 */
#include "mirbex/http/reply.hpp"

namespace mirbex::http {

Response error_reply(const common::ApiError& error) {
  Response reply = Response::json(error.status(), error.body_text());
  // An error without a wait time gets no Retry-After; set keeps the field single when there is
  // one.
  if (const std::optional<int> wait = error.retry_after_seconds())
    reply.headers.set("Retry-After", std::to_string(*wait));
  return reply;
}

Response json_reply(int status, std::string json_text) {
  return Response::json(status, std::move(json_text));
}

Response error_response_reply(int status, const api_types::ErrorResponse& response) {
  return Response::json(status, response.to_text());
}

}  // namespace mirbex::http
