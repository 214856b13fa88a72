#include "mirbex/http/layers.hpp"

#include <string_view>

#include "mirbex/api_types/response.hpp"

namespace asio = boost::asio;

namespace mirbex::http {

namespace {

struct Envelope {
  int status;
  std::string_view error;
  std::string_view code;
};

constexpr Envelope kEnvelopes[] = {
    {400, "Bad request.", "BAD_REQUEST"},
    {401, "Unauthorized.", "UNAUTHORIZED"},
    {403, "Forbidden.", "FORBIDDEN"},
    {404, "Route not found.", "NOT_FOUND"},
    {405, "Method not allowed.", "METHOD_NOT_ALLOWED"},
    {409, "Conflict.", "CONFLICT"},
    {410, "Gone.", "GONE"},
    {413, "Request body is too large.", "PAYLOAD_TOO_LARGE"},
    {415, "Unsupported media type.", "UNSUPPORTED_MEDIA_TYPE"},
    {422, "Unprocessable entity.", "UNPROCESSABLE_ENTITY"},
    {429, "Rate limited", "RATE_LIMITED"},
    {500, "Internal server error.", "INTERNAL_ERROR"},
    {502, "Upstream service unavailable.", "BAD_GATEWAY"},
    {504, "Request timed out.", "GATEWAY_TIMEOUT"},
};

bool carries_json(const Response& response) {
  const auto value = response.headers.get("content-type");
  if (!value) return false;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return value->starts_with("application/json");
}

asio::awaitable<Response> envelope(Request& request, Next next) {
  co_return normalize_boundary_error_response(co_await next(request));
}

}  // namespace

Response normalize_boundary_error_response(Response response) {
  if (response.status >= 200 && response.status <= 299) return response;
  if (carries_json(response)) return response;
  const Envelope* entry = nullptr;
  for (const auto& e : kEnvelopes) {
    if (e.status == response.status) entry = &e;
  }
  if (!entry) return response;
  response.headers.remove("content-type");
  response.headers.remove("content-length");
  response.headers.add("content-type", "application/json");
  response.body = api_types::ErrorResponse::new_with_details(entry->error, entry->code).to_text();
  return response;
}

Layer error_envelope_layer() { return envelope; }

}  // namespace mirbex::http
