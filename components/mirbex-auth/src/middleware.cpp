/*
 * Decides who is calling before a route runs and leaves the answer in the request's extensions. In
 * local mode a request runs as the system user without a token; otherwise a token must be present,
 * pass verification and name a user that still exists. Handlers read the result through
 * caller_kind, current_user or require_user.
 */
#include "mirbex/auth/middleware.hpp"

#include <stdexcept>

#include "log.hpp"
#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/http/reply.hpp"

namespace asio = boost::asio;

namespace mirbex::auth {

namespace {

asio::awaitable<http::Response> authenticate(AuthState state, http::Request& request, http::Next next) {
  request.extensions.insert(caller_kind_of(request.headers, state.local_mode));
  if (state.local_mode) {
    request.extensions.insert(CurrentUser{std::string(kSystemUserId), std::string(kSystemUserId)});
    co_return co_await next(request);
  }
  auto token = extract_token_from_headers(request.headers);
  if (!token) co_return http::error_reply(common::ApiError::Unauthorized("Authentication required"));
  auto claims = state.jwt_service->verify(*token);
  if (!claims) {
    logger()->debug("Token verification failed: {}", claims.error().display());
    co_return http::error_reply(common::ApiError::Unauthorized("Invalid or expired token"));
  }
  // A valid token is not enough: a user who no longer exists is refused as unauthorized. A failed
  // lookup is a server error instead, so that a database problem does not look like a bad token.
  auto user = co_await state.user_repo->find_by_id(claims->user_id);
  if (!user) {
    logger()->error("auth middleware user lookup failed error={}", user.error().to_string());
    // A store that may answer again is told as such (503 with a retry time),
    // whatever route the request was for.
    if (const common::StoreFault fault = user.error().store_fault(); fault != common::StoreFault::None)
      co_return http::error_reply(common::ApiError::StoreFailed(fault, "Authentication service unavailable"));
    co_return http::error_reply(common::ApiError::Internal("Authentication service unavailable"));
  }
  if (!user->has_value())
    co_return http::error_reply(common::ApiError::Unauthorized("Invalid authentication subject"));
  // The name comes from the stored user, not from the token's claims.
  request.extensions.insert(CurrentUser{(*user)->id, (*user)->username});
  co_return co_await next(request);
}

}  // namespace

CallerKind caller_kind_of(const http::Headers& headers, bool local_mode) {
  // The header counts only in local mode, where its mere presence, whatever the value, turns Local
  // into Client.
  if (!local_mode) return CallerKind::Client;
  return headers.contains("x-mirbex-client") ? CallerKind::Client : CallerKind::Local;
}

CallerKind caller_kind(const http::Request& request) {
  const auto* kind = request.extensions.get<CallerKind>();
  // A request without a stored kind is taken for Client, never for Local.
  return kind ? *kind : CallerKind::Client;
}

const CurrentUser* current_user(const http::Request& request) {
  return request.extensions.get<CurrentUser>();
}

const CurrentUser& require_user(const http::RouteContext& ctx) {
  const auto* user = current_user(ctx.request());
  if (!user) throw std::logic_error("route without the authentication layer asked for the current user");
  return *user;
}

http::Layer auth_layer(AuthState state) {
  return [state = std::move(state)](http::Request& request, http::Next next) {
    // authenticate takes state by value, so its coroutine owns a copy. The request is only
    // referenced and must outlive the coroutine.
    return authenticate(state, request, next);
  };
}

}  // namespace mirbex::auth
