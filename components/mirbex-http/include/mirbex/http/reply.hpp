#pragma once
// Turning errors and JSON texts into replies.

#include <string>

#include "mirbex/api_types/response.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/http/response.hpp"

namespace mirbex::http {

// The error's status and its JSON body (application/json).
Response error_reply(const common::ApiError& error);
// A JSON text (an ApiResponse, ErrorResponse or any record) as the reply.
Response json_reply(int status, std::string json_text);
inline Response ok_json(std::string json_text) { return json_reply(200, std::move(json_text)); }
// A success envelope as the reply (status 200 unless given).
template <class T>
Response api_reply(const api_types::ApiResponse<T>& response, int status = 200) {
  return json_reply(status, response.to_text());
}
// An error envelope built by a layer or route, with its status.
Response error_response_reply(int status, const api_types::ErrorResponse& response);

}  // namespace mirbex::http
