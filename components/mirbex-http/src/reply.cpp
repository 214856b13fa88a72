#include "mirbex/http/reply.hpp"

namespace mirbex::http {

Response error_reply(const common::ApiError& error) {
  return Response::json(error.status(), error.body_text());
}

Response json_reply(int status, std::string json_text) {
  return Response::json(status, std::move(json_text));
}

Response error_response_reply(int status, const api_types::ErrorResponse& response) {
  return Response::json(status, response.to_text());
}

}  // namespace mirbex::http
