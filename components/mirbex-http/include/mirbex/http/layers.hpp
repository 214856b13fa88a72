#pragma once
// Global layers of the framework.

#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::http {

// The error envelope: a reply with a status outside 200..299 whose
// Content-Type is missing, not plain visible ASCII, or does not start with
// "application/json" gets the JSON error body of its status (400, 401, 403,
// 404, 405, 409, 410, 413, 415, 422, 429, 500, 502, 504); every other header
// is kept. Other statuses and JSON replies pass unchanged.
Response normalize_boundary_error_response(Response response);
Layer error_envelope_layer();

}  // namespace mirbex::http
