/*
 * Wraps request handling in two layers: one turns plain error responses into a uniform JSON body,
 * the other answers CORS preflights and marks responses for allowed origins. Both are coroutines
 * that await `next` and then adjust what it returned. They refer to the caller's request, which
 * must outlive them.
 */
#include "mirbex/http/layers.hpp"

#include <string_view>
#include <utility>

#include "mirbex/api_types/response.hpp"

namespace asio = boost::asio;

namespace mirbex::http {

namespace {

struct Envelope {
  int status;
  std::string_view error;
  std::string_view code;
};

// One entry per status. An error status without an entry, such as 503, passes through
// normalize_boundary_error_response() unchanged.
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
  // A prefix match, so that parameters may follow, as in "application/json; charset=utf-8".
  return value && is_header_text(*value) && value->starts_with("application/json");
}

constexpr FixedText kAllowOrigin{"access-control-allow-origin"};
constexpr FixedText kAllowMethods{"access-control-allow-methods"};
constexpr FixedText kAllowHeaders{"access-control-allow-headers"};
constexpr FixedText kVary{"vary"};
constexpr FixedText kCorsMethods{"GET,POST,PUT,PATCH,DELETE,OPTIONS"};
constexpr FixedText kAnyHeader{"*"};
constexpr FixedText kCorsVary{"origin, access-control-request-method, access-control-request-headers"};
constexpr FixedText kEnvelopeTypeName{"content-type"};
constexpr FixedText kEnvelopeType{"application/json"};

using OriginList = std::shared_ptr<const std::vector<std::string>>;

// The allowed origin of `request`, or an empty view.
std::string_view allowed_origin_of(const Request& request, const OriginList& allowed) {
  const auto origin = request.headers.get("origin");
  if (!origin || !cors_origin_allowed(*origin, allowed.get())) return {};
  return *origin;
}

// `allowed` is taken by value: the coroutine then owns a share of the list across suspensions,
// even if the layer that started it is gone.
asio::awaitable<Response> cors(OriginList allowed, Request& request, Next next) {
  // Copied from a view, so that it stays valid after `next` has run, whatever that did to the
  // request.
  const std::string origin(allowed_origin_of(request, allowed));
  // Every OPTIONS request ends here and never reaches `next`. An origin that is not allowed also
  // gets a 200, but without the allow-origin header, which makes the browser refuse the real
  // request.
  if (request.method == Method::Options) {
    Response preflight = Response::empty(200);
    if (!origin.empty()) preflight.headers.add(kAllowOrigin, origin);
    preflight.headers.add(kAllowMethods, kCorsMethods);
    preflight.headers.add(kAllowHeaders, kAnyHeader);
    preflight.headers.add(kVary, kCorsVary);
    co_return preflight;
  }
  Response response = co_await next(request);
  if (!origin.empty()) response.headers.set(kAllowOrigin, origin);
  // Added even when the origin was not allowed, since that answer depends on the origin too and a
  // shared cache must not reuse it for another one.
  response.headers.add(kVary, kCorsVary);
  co_return response;
}

asio::awaitable<Response> envelope(Request& request, Next next) {
  co_return normalize_boundary_error_response(co_await next(request));
}

}  // namespace

Response normalize_boundary_error_response(Response response) {
  if (response.status >= 200 && response.status <= 299) return response;
  // An error that a handler already described in JSON keeps its own body. A 404 in plain text
  // becomes "Route not found." with the code NOT_FOUND.
  if (carries_json(response)) return response;
  const Envelope* entry = nullptr;
  for (const auto& e : kEnvelopes) {
    if (e.status == response.status) entry = &e;
  }
  if (!entry) return response;
  response.headers.remove("content-type");
  // The old length would not fit the new body. Headers other than these two stay, so CORS headers
  // survive in whichever order the layers run.
  response.headers.remove("content-length");
  response.headers.add(kEnvelopeTypeName, kEnvelopeType);
  response.body = api_types::ErrorResponse::new_with_details(entry->error, entry->code).to_text();
  return response;
}

Layer error_envelope_layer() { return envelope; }

// A null or empty list allows no origin. Entries are compared whole, with no wildcard: a different
// scheme, port or letter case does not match.
bool cors_origin_allowed(std::string_view origin, const std::vector<std::string>* allowed_origins) {
  if (!allowed_origins || allowed_origins->empty() || !is_header_text(origin)) return false;
  for (const auto& entry : *allowed_origins) {
    if (entry == origin) return true;
  }
  return false;
}

Layer cors_layer(std::shared_ptr<const std::vector<std::string>> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Request& request, Next next) {
    return cors(allowed, request, next);
  };
}

}  // namespace mirbex::http
