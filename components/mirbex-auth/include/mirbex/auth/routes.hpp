#pragma once
// The authentication router: password and QR logins, login status, current
// user, token refresh, logout, password change, the WebSocket token, the QR
// login page, and the local-mode user administration routes under
// "/api/auth/internal/users" and "/api/webui".
//
// Each route carries its own layers (rate limiters, and the authentication
// layer with local mode off on the session routes); the global layers of the
// route tree run in front of them.
//
// The administration routes answer 403 outside local mode (before a body is
// read), behind the API limiter like every other public route; a method a
// path lacks is 405 in both modes. Their user records carry every column of
// the row, the password hash and the signing secret included: only the
// holder of the per-launch token reaches them, and the desktop client reads
// those values.
//
// Any password change or reset rotates the signing secret, so that every
// session signed before it is refused; the new secret is stored on the user
// and on the system user, whose stored secret is the one read at start-up.

#include <memory>

#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/rate_limit.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::db {
class IUserRepository;
}

namespace mirbex::auth {

class JwtService;
class QrTokenStore;

struct AuthRouterState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<const db::IUserRepository> user_repo;
  std::shared_ptr<const CookieConfig> cookie_config;
  std::shared_ptr<QrTokenStore> qr_store;
  bool local_mode = false;
  // Where rate-limit keys come from (trusted proxies); none trusted when null.
  ClientAddressConfigPtr client_address;
};

// The three limiters of the router, made by auth_routes.
struct AuthLimiters {
  std::shared_ptr<RateLimiter> login = RateLimiter::auth();
  std::shared_ptr<RateLimiter> api = RateLimiter::api();
  std::shared_ptr<RateLimiter> action = RateLimiter::authenticated_action();
};

// Adds the routes to `router` with fresh limiters whose cleanup tasks run in
// `tasks` every 60 s (until the group shuts down).
void auth_routes(http::Router& router, AuthRouterState state, common::async::TaskGroup& tasks);
// The same with the given limiters and no cleanup task (tests).
void auth_routes_with(http::Router& router, AuthRouterState state, AuthLimiters limiters);

}  // namespace mirbex::auth
