#pragma once
// Global layers of the framework.

#include <memory>
#include <string>
#include <vector>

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

// CORS for the user interface origins of the desktop client.
//
// An Origin is allowed only when it equals one entry of `allowed_origins`
// byte for byte (no case folding, no normalisation) and consists of visible
// ASCII and tabs; a null or empty list allows none. Every OPTIONS request is
// answered here: 200, no body, Access-Control-Allow-Origin (allowed origins
// only), Access-Control-Allow-Methods "GET,POST,PUT,PATCH,DELETE,OPTIONS",
// Access-Control-Allow-Headers "*" and the Vary header; it goes no further
// inward. Other requests pass, and their replies get the allowed origin and
// Vary "origin, access-control-request-method, access-control-request-headers".
// A refused origin gets no CORS header and no other refusal.
Layer cors_layer(std::shared_ptr<const std::vector<std::string>> allowed_origins);
// The check of one Origin value against the list (as the layer does it).
bool cors_origin_allowed(std::string_view origin, const std::vector<std::string>* allowed_origins);

}  // namespace mirbex::http
