#pragma once
// The authentication route layer: who is calling (CurrentUser) and from what
// kind of client (CallerKind), or 401 before any handler runs. Route modules
// behind it read the caller with require_user and caller_kind.

#include <memory>
#include <string>

#include "mirbex/http/router.hpp"

namespace mirbex::db {
class IUserRepository;
}

namespace mirbex::auth {

class JwtService;

inline constexpr std::string_view kSystemUserId = "system_default_user";

struct CurrentUser {
  std::string user_id;
  std::string username;
};

enum class CallerKind { Local, Client };

// Client in normal mode; in local mode Client exactly when "x-mirbex-client"
// is present (its value is never read).
CallerKind caller_kind_of(const http::Headers& headers, bool local_mode);
// The kind recorded on the request; Client when none was.
CallerKind caller_kind(const http::Request& request);
// The user recorded by the authentication layer; null on routes without it.
const CurrentUser* current_user(const http::Request& request);
// The user of a request on a route behind the authentication layer, for a
// handler of such a route:
//
//   const auto& user = auth::require_user(ctx);
//
// On a route without the layer it throws std::logic_error (a mounting
// mistake), which the router answers as a logged 500.
const CurrentUser& require_user(const http::RouteContext& ctx);

struct AuthState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<const db::IUserRepository> user_repo;
  bool local_mode = false;
};

// Local mode: the system user. Normal mode: the session token (bearer header,
// else the "mirbex-session" cookie) verified, and its user loaded by id (the
// server's repository answers a user it found before from memory,
// known_users.hpp).
http::Layer auth_layer(AuthState state);

}  // namespace mirbex::auth
