/*
 * Registers the HTTP routes for login, sessions and user administration on a router and holds the
 * handlers behind them. auth_routes starts the limiters' cleanup and calls auth_routes_with, which
 * freezes the state into one shared const object and groups the routes by the layers they need.
 * Typed handlers receive a decoded request record and return a reply record, a ready response or
 * an ApiError. The handlers share the user repository, the JWT service and the QR token store
 * through that state. Sessions are signed only after the service's secret has been saved, and a
 * password change through these handlers ends by rotating that secret.
 */
#include "mirbex/auth/routes.hpp"

#include "log.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/auth/password.hpp"
#include "mirbex/auth/qr_token.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/http/typed_route.hpp"
#include "qr_login_page.hpp"

namespace asio = boost::asio;

namespace mirbex::auth {

// ---- request and reply records ----

struct LoginRequest {
  // At most 32 bytes are accepted; login_handler checks this before it queries the database.
  std::string username;
  // Plain text, at most 128 bytes. login_handler moves it into the password check, so it must not
  // be read after that.
  std::string password;
};
MIRBEX_RECORD_DECL(LoginRequest);
// The list names the members that make up the record, so a new member has to be added here as well
// as in the struct.
MIRBEX_RECORD(LoginRequest, MIRBEX_FIELD(username), MIRBEX_FIELD(password));

struct QrLoginRequest {
  std::string qr_token;
};
MIRBEX_RECORD_DECL(QrLoginRequest);
MIRBEX_RECORD(QrLoginRequest, MIRBEX_FIELD(qr_token));

// The token to renew travels in the body, not in a header or cookie, which is why the refresh
// route works without the authentication layer.
struct RefreshTokenRequest {
  std::string token;
};
MIRBEX_RECORD_DECL(RefreshTokenRequest);
MIRBEX_RECORD(RefreshTokenRequest, MIRBEX_FIELD(token));

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
MIRBEX_RECORD_DECL(ChangePasswordRequest);
MIRBEX_RECORD(ChangePasswordRequest, MIRBEX_FIELD(current_password), MIRBEX_FIELD(new_password));

// Also serves, through the alias below, as the body of the system user's credentials route, so a
// changed field alters both routes.
struct CreateInternalUserRequest {
  std::string username;
  // Already hashed by the caller: the handlers pass it to the repository as it arrives and do not
  // hash it again.
  std::string password_hash;
};
MIRBEX_RECORD_DECL(CreateInternalUserRequest);
MIRBEX_RECORD(CreateInternalUserRequest, MIRBEX_FIELD(username), MIRBEX_FIELD(password_hash));
using SetSystemUserCredentialsRequest = CreateInternalUserRequest;

struct UpdatePasswordHashRequest {
  std::string password_hash;
};
MIRBEX_RECORD_DECL(UpdatePasswordHashRequest);
MIRBEX_RECORD(UpdatePasswordHashRequest, MIRBEX_FIELD(password_hash));

struct UpdateUsernameRequest {
  std::string username;
};
MIRBEX_RECORD_DECL(UpdateUsernameRequest);
MIRBEX_RECORD(UpdateUsernameRequest, MIRBEX_FIELD(username));

struct UpdateJwtSecretRequest {
  std::string jwt_secret;
};
MIRBEX_RECORD_DECL(UpdateJwtSecretRequest);
MIRBEX_RECORD(UpdateJwtSecretRequest, MIRBEX_FIELD(jwt_secret));

struct WebuiChangePasswordRequest {
  std::string new_password;
};
MIRBEX_RECORD_DECL(WebuiChangePasswordRequest);
MIRBEX_RECORD(WebuiChangePasswordRequest, MIRBEX_FIELD(new_password));

struct WebuiChangeUsernameRequest {
  std::string new_username;
};
MIRBEX_RECORD_DECL(WebuiChangeUsernameRequest);
MIRBEX_RECORD(WebuiChangeUsernameRequest, MIRBEX_FIELD(new_username));

struct PublicUser {
  std::string id;
  std::string username;
};
MIRBEX_RECORD_DECL(PublicUser);
MIRBEX_RECORD(PublicUser, MIRBEX_FIELD(id), MIRBEX_FIELD(username));

// Has its own success field because start_session writes it out directly as the whole body. The
// other records that carry success are returned through http::Bare, while the records without it
// are returned as plain reply data.
struct LoginResponse {
  bool success = true;
  std::string message = "Login successful";
  PublicUser user;
  // The same token that goes into the session cookie, for clients that send it themselves.
  std::string token;
};
MIRBEX_RECORD_DECL(LoginResponse);
MIRBEX_RECORD(LoginResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(message), MIRBEX_FIELD(user),
              MIRBEX_FIELD(token));

struct RefreshResponse {
  bool success = true;
  std::string token;
};
MIRBEX_RECORD_DECL(RefreshResponse);
MIRBEX_RECORD(RefreshResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(token));

// user_handler fills this by position, so the order of the members matters.
struct UserInfoResponse {
  bool success = true;
  PublicUser user;
};
MIRBEX_RECORD_DECL(UserInfoResponse);
MIRBEX_RECORD(UserInfoResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(user));

struct AuthStatusResponse {
  bool success = true;
  // True while the repository reports no users; status_handler takes it from has_users, not from
  // user_count.
  bool needs_setup = false;
  std::uint64_t user_count = 0;
  // Stays false when the request carries no token or one that does not verify.
  bool is_authenticated = false;
};
MIRBEX_RECORD_DECL(AuthStatusResponse);
MIRBEX_RECORD(AuthStatusResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(needs_setup), MIRBEX_FIELD(user_count),
              MIRBEX_FIELD(is_authenticated));

// Built by position in ws_token_handler: success, token, lifetime.
struct WsTokenResponse {
  bool success = true;
  std::string ws_token;
  std::uint64_t expires_in = 0;
};
MIRBEX_RECORD_DECL(WsTokenResponse);
MIRBEX_RECORD(WsTokenResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(ws_token), MIRBEX_FIELD(expires_in));

struct WebuiChangeUsernameResponse {
  std::string username;
};
MIRBEX_RECORD_DECL(WebuiChangeUsernameResponse);
MIRBEX_RECORD(WebuiChangeUsernameResponse, MIRBEX_FIELD(username));

struct WebuiResetPasswordResponse {
  // Plain text. Only the hash is stored, so this reply is where the caller learns the generated
  // password.
  std::string new_password;
};
MIRBEX_RECORD_DECL(WebuiResetPasswordResponse);
MIRBEX_RECORD(WebuiResetPasswordResponse, MIRBEX_FIELD(new_password));

// A row of `users` as the administration routes answer it: every column, in
// the table's order.
struct StoredUser {
  // stored_user fills the members by position, so their order must match its initializer. Several
  // neighbours have the same type, and swapping two of them would still compile.
  std::string id;
  std::string username;
  std::optional<std::string> email;
  // The hash itself is part of the reply, as is jwt_secret below. The routes that answer with this
  // record sit behind refuse_outside_local_mode.
  std::string password_hash;
  std::optional<std::string> avatar_path;
  std::optional<std::string> jwt_secret;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login;
};
MIRBEX_RECORD_DECL(StoredUser);
MIRBEX_RECORD(StoredUser, MIRBEX_FIELD(id), MIRBEX_FIELD(username), MIRBEX_FIELD(email),
              MIRBEX_FIELD(password_hash), MIRBEX_FIELD(avatar_path), MIRBEX_FIELD(jwt_secret),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at), MIRBEX_FIELD(last_login));

struct WebuiGenerateQrTokenResponse {
  std::string token;
  std::int64_t expires_at_ms = 0;
};
MIRBEX_RECORD_DECL(WebuiGenerateQrTokenResponse);
MIRBEX_RECORD(WebuiGenerateQrTokenResponse, MIRBEX_FIELD(token), MIRBEX_FIELD(expires_at_ms));

namespace routes {

using State = std::shared_ptr<const AuthRouterState>;
// What a handler coroutine returns. The default T is for handlers that build the whole response
// themselves, for instance to add a cookie; with another T the handler returns only the data.
template <class T = http::Response>
using Reply = asio::awaitable<http::Result<T>>;

// A fixed figure for the reply, not worked out from the token. It is above 2147483647, the top of
// a signed 32-bit integer, so clients need a wider type to read it.
constexpr std::uint64_t kWsTokenExpiresIn = 2592000000;

// Keeps a fault of the store itself apart from other database errors: the first becomes
// StoreFailed and carries the fault kind, the rest become Internal. The text is the same in both
// cases.
std::unexpected<common::ApiError> database_error(const db::DbError& error) {
  std::string text = fmt::format("Database error: {}", error.to_string());
  if (const common::StoreFault fault = error.store_fault(); fault != common::StoreFault::None)
    return std::unexpected(common::ApiError::StoreFailed(fault, std::move(text)));
  return std::unexpected(common::ApiError::Internal(std::move(text)));
}

// Wraps the converted error in std::unexpected, so that a coroutine can co_return it whatever its
// value type is.
std::unexpected<common::ApiError> auth_error(const AuthError& error) {
  return std::unexpected(error.to_api_error());
}

// dump() adds the quotes and escapes the text, so the format string has none around the
// placeholder. "Logged out successfully" gives {"success":true,"message":"Logged out
// successfully"}.
http::Response message_reply(std::string_view message) {
  return http::json_reply(
      200, fmt::format(R"({{"success":true,"message":{}}})", Json(std::string(message)).dump()));
}

// The success reply for writes that have nothing to return.
http::Response null_data_reply() { return http::json_reply(200, R"({"success":true,"data":null})"); }

// Hashes on the blocking pool; a lost task is "Task join error: ...".
asio::awaitable<std::expected<std::string, common::ApiError>> hash_on_pool(std::string password) {
  // The job owns the password, since it runs on another thread. hash_password reports its own
  // failures in the returned value; the catch below handles what run_blocking throws.
  auto job = [password = std::move(password)] { return password::hash_password(password); };
  try {
    auto hash = co_await common::async::run_blocking(job);
    if (!hash) co_return std::unexpected(hash.error().to_api_error());
    co_return std::move(*hash);
  } catch (const std::exception& e) {
    co_return std::unexpected(common::ApiError::Internal(fmt::format("Task join error: {}", e.what())));
  }
}

// Rotates the signing secret, so that every earlier session is refused, and
// stores it on the user and on the system user (read at start-up).
asio::awaitable<std::expected<void, common::ApiError>> rotate_and_store_secret(State state,
                                                                               std::string user_id) {
  // The start's own write of the secret comes first: it would store the old
  // secret over the new one.
  auto saved = co_await state->jwt_service->secret_saved();
  // Without a saved secret nothing is rotated, so the sessions in use stay valid when this fails.
  if (!saved)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Secret rotation error: {}", saved.error().display())));
  auto secret = state->jwt_service->rotate_secret();
  if (!secret)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Secret rotation error: {}", secret.error().display())));
  auto stored = co_await state->user_repo->update_jwt_secret(user_id, *secret);
  if (!stored) co_return database_error(stored.error());
  // For the system user the write above has already stored the secret on the right row, so a
  // second one is not needed.
  if (user_id != kSystemUserId) {
    auto system = co_await state->user_repo->update_jwt_secret(std::string(kSystemUserId), *secret);
    // A missing system row is accepted, because the user's own row already has the secret. Other
    // database errors are still reported.
    if (!system && !system.error().is_not_found()) co_return database_error(system.error());
  }
  co_return std::expected<void, common::ApiError>{};
}

// The bcrypt work of a real check, for a user that cannot log in; the
// outcome is ignored.
asio::awaitable<void> dummy_check(std::string password) {
  // The time spent is the result: without it an unknown name would be answered much faster than a
  // wrong password, and the difference would show which names exist.
  auto outcome = co_await password::verify_password_timed(std::move(password), password::dummy_hash());
  (void)outcome;
}

// Signs the session of `user`, records the login and sets the cookie.

Reply<> start_session(State state, db::User user) {
  // Signing waits until the secret is stored. A token signed with a secret that was never saved
  // would stop verifying after a restart, when the stored one is read.
  auto saved = co_await state->jwt_service->secret_saved();
  if (!saved)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Token signing error: {}", saved.error().display())));
  auto token = state->jwt_service->sign(user.id, user.username);
  if (!token)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Token signing error: {}", token.error().display())));
  // The login time is extra information, so a failed write is only logged and the login still
  // succeeds.
  auto recorded = co_await state->user_repo->update_last_login(user.id);
  if (!recorded)
    logger()->warn("Failed to update last login for {}: {}", user.id, recorded.error().to_string());
  LoginResponse body;
  body.user = PublicUser{user.id, user.username};
  body.token = *token;
  auto response = http::json_reply(200, common::record::write_text(body));
  // The token leaves twice, in the body and in the cookie; both copies must come from the same
  // signing.
  response.headers.add("Set-Cookie", state->cookie_config->build_session_cookie(*token));
  co_return response;
}

Reply<> login_handler(State state, http::RouteContext&, LoginRequest body) {
  // size() counts bytes: 32 pass and 33 are refused. Both length checks come first, so that
  // overlong input costs neither a query nor a bcrypt run.
  if (body.username.size() > 32)
    co_return std::unexpected(common::ApiError::BadRequest("Username must not exceed 32 characters"));
  if (body.password.size() > 128)
    co_return std::unexpected(common::ApiError::BadRequest("Password must not exceed 128 characters"));
  auto found = co_await state->user_repo->find_by_username(body.username);
  if (!found) co_return database_error(found.error());
  // A user with a blank hash has no password to check and is treated like an unknown name: the
  // same bcrypt work, then the same InvalidCredentials error.
  if (!found->has_value() || common::is_blank((*found)->password_hash)) {
    co_await dummy_check(std::move(body.password));
    co_return std::unexpected(AuthError::InvalidCredentials().to_api_error());
  }
  auto verified = co_await password::verify_password_timed(std::move(body.password), (*found)->password_hash);
  // An error here means that the check could not be carried out; a wrong password is a successful
  // check with the value false, handled on the next line.
  if (!verified) co_return auth_error(verified.error());
  if (!*verified) co_return std::unexpected(AuthError::InvalidCredentials().to_api_error());
  // The user is moved out of the lookup result, so found must not be used afterwards.
  co_return co_await start_session(state, std::move(**found));
}

Reply<> qr_login_handler(State state, http::RouteContext&, QrLoginRequest body) {
  // The token is used up before the user is looked up. If a later step fails, the client needs a
  // new token for the next try.
  if (auto spent = state->qr_store->validate_and_consume(body.qr_token); !spent)
    co_return auth_error(spent.error());
  // A QR token names no user: whoever presents a valid one is logged in as the primary WebUI user.
  auto user = co_await state->user_repo->get_primary_webui_user();
  if (!user) co_return database_error(user.error());
  if (!user->has_value()) co_return std::unexpected(common::ApiError::Internal("No primary user configured"));
  co_return co_await start_session(state, std::move(**user));
}

// Open to callers without a session, so that a client can find out whether set-up or a login is
// needed. An invalid token is not an error here; it only leaves is_authenticated false.
Reply<http::Bare<AuthStatusResponse>> status_handler(State state, http::RouteContext& ctx) {
  auto has_users = co_await state->user_repo->has_users();
  if (!has_users) co_return database_error(has_users.error());
  auto count = co_await state->user_repo->count_users();
  if (!count) co_return database_error(count.error());
  AuthStatusResponse reply;
  reply.needs_setup = !*has_users;
  // Clamped before the cast: -1 becomes 0, where a direct cast to the unsigned type would give
  // 18446744073709551615.
  reply.user_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
  if (auto token = extract_token_from_headers(ctx.request().headers))
    reply.is_authenticated = state->jwt_service->verify(*token).has_value();
  co_return http::Bare<AuthStatusResponse>{reply};
}

Reply<http::Bare<UserInfoResponse>> user_handler(State, http::RouteContext& ctx) {
  // Relies on the authentication layer having put the user into the context, so the route must
  // stay in the session group. The answer comes from there, without a query.
  const auto& user = require_user(ctx);
  co_return http::Bare<UserInfoResponse>{{true, PublicUser{user.user_id, user.username}}};
}

Reply<http::Bare<RefreshResponse>> refresh_handler(State state, http::RouteContext&,
                                                   RefreshTokenRequest body) {
  // Verification is the only check of the caller on this route. The new token takes over the user
  // id and name found in the old one's claims, without a database lookup.
  auto claims = state->jwt_service->verify(body.token);
  if (!claims) co_return std::unexpected(common::ApiError::Unauthorized("Invalid or expired token"));
  auto saved = co_await state->jwt_service->secret_saved();
  if (!saved)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Token signing error: {}", saved.error().display())));
  auto token = state->jwt_service->sign(claims->user_id, claims->username);
  if (!token)
    co_return std::unexpected(
        common::ApiError::Internal(fmt::format("Token signing error: {}", token.error().display())));
  co_return http::Bare<RefreshResponse>{{true, *token}};
}

Reply<> logout_handler(State state, http::RouteContext& ctx) {
  // The token is blacklisted because clearing the cookie only affects this browser; a copy held
  // elsewhere would go on verifying. The clearing cookie is sent even when no token is found.
  if (auto token = extract_token_from_headers(ctx.request().headers))
    state->jwt_service->blacklist_token(*token);
  auto response = message_reply("Logged out successfully");
  response.headers.add("Set-Cookie", state->cookie_config->build_session_clear_cookie());
  co_return response;
}

Reply<> change_password_handler(State state, http::RouteContext& ctx, ChangePasswordRequest body) {
  // Copied out of the context, because the id is needed again after several suspensions. The new
  // password is validated next, before any query or hashing.
  const auto user_id = require_user(ctx).user_id;
  if (auto valid = validation::validate_password(body.new_password); !valid)
    co_return auth_error(valid.error());
  auto user = co_await state->user_repo->find_by_id(user_id);
  if (!user) co_return database_error(user.error());
  if (!user->has_value()) co_return std::unexpected(common::ApiError::NotFound("User not found"));
  // The current password is asked for although the caller has a session, so holding a token alone
  // is not enough to change it.
  auto verified =
      co_await password::verify_password_timed(std::move(body.current_password), (*user)->password_hash);
  if (!verified) co_return auth_error(verified.error());
  if (!*verified) co_return std::unexpected(common::ApiError::Unauthorized("Current password is incorrect"));
  auto hash = co_await hash_on_pool(std::move(body.new_password));
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  auto stored = co_await state->user_repo->update_password(user_id, *hash);
  if (!stored) co_return database_error(stored.error());
  // Comes after the new hash is stored, so a failed write does not end the sessions. The rotation
  // also ends the caller's own session, and the reply carries no new token: the client has to log
  // in again.
  auto rotated = co_await rotate_and_store_secret(state, user_id);
  if (!rotated) co_return std::unexpected(std::move(rotated.error()));
  co_return message_reply("Password changed successfully");
}

Reply<http::Bare<WsTokenResponse>> ws_token_handler(State state, http::RouteContext& ctx) {
  // No separate token is made: the reply hands back the session token found in the headers, so
  // that script code can use it when the token itself sits in a cookie.
  auto token = extract_token_from_headers(ctx.request().headers);
  if (!token) co_return std::unexpected(common::ApiError::Unauthorized("No token found"));
  // Checks that the account still exists. One that has gone is answered as Unauthorized here,
  // while change_password_handler answers NotFound.
  auto user = co_await state->user_repo->find_by_id(require_user(ctx).user_id);
  if (!user) co_return database_error(user.error());
  if (!user->has_value()) co_return std::unexpected(common::ApiError::Unauthorized("User not found"));
  co_return http::Bare<WsTokenResponse>{{true, *token, kWsTokenExpiresIn}};
}

// A plain handler without state or typed reply, since the page is a constant; it is copied into
// each response.
asio::awaitable<http::Response> qr_login_page(http::Request&, http::RouteContext&) {
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = std::string(kQrLoginPage);
  co_return response;
}

// ---- user administration (local mode only) ----

// Every administration route answers 403 outside local mode, before its body
// is read; a method the path lacks stays the router's 405.
asio::awaitable<http::Response> refuse_outside_local_mode(bool local_mode, http::Request& request,
                                                          http::Next next) {
  // Only matched requests are refused. A GET on /api/webui/change-password, which has just a POST
  // handler, passes on and gets the same 405 in both modes.
  if (!local_mode && next.context().outcome() == http::RouteContext::Outcome::Matched)
    co_return http::error_reply(common::ApiError::Forbidden("This endpoint is only available in local mode"));
  co_return co_await next(request);
}

// The three overloads must stay above db_result: its return type calls stored_user, and for these
// argument types a template finds only the overloads declared before it.
StoredUser stored_user(db::User user) {
  return {std::move(user.id),
          std::move(user.username),
          std::move(user.email),
          std::move(user.password_hash),
          std::move(user.avatar_path),
          std::move(user.jwt_secret),
          user.created_at,
          user.updated_at,
          user.last_login};
}

// A user that is not found stays an empty optional, so the find routes answer success without data
// and not an error.
std::optional<StoredUser> stored_user(std::optional<db::User> user) {
  if (!user) return std::nullopt;
  return stored_user(std::move(*user));
}

// Keeps the repository's order; an empty list gives an empty list.
std::vector<StoredUser> stored_user(std::vector<db::User> users) {
  std::vector<StoredUser> out;
  out.reserve(users.size());
  for (auto& user : users) out.push_back(stored_user(std::move(user)));
  return out;
}

// A repository result as the reply's data (users in their stored form).
template <class T>
http::Result<decltype(stored_user(std::declval<T>()))> db_result(std::expected<T, db::DbError> value) {
  // The administration routes take the database module's own mapping of errors, not database_error
  // above, so their status and text may differ from those of the login routes.
  if (!value) return std::unexpected(db::db_error_to_api_error(value.error()));
  return stored_user(std::move(*value));
}

// For repository writes that return nothing: success becomes the reply with null data.
http::Result<http::Response> db_null_result(const std::expected<void, db::DbError>& value) {
  if (!value) return std::unexpected(db::db_error_to_api_error(value.error()));
  return null_data_reply();
}

Reply<std::vector<StoredUser>> list_internal_users_handler(State state, http::RouteContext&) {
  co_return db_result(co_await state->user_repo->list_users());
}

Reply<StoredUser> create_internal_user_handler(State state, http::RouteContext&,
                                               CreateInternalUserRequest body) {
  // Name and hash are stored as sent, without the validation that the WebUI handlers apply.
  co_return db_result(
      co_await state->user_repo->create_user(std::move(body.username), std::move(body.password_hash)));
}

Reply<std::optional<StoredUser>> get_system_user_handler(State state, http::RouteContext&) {
  co_return db_result(co_await state->user_repo->get_system_user());
}

Reply<> set_system_user_credentials_handler(State state, http::RouteContext&,
                                            SetSystemUserCredentialsRequest body) {
  co_return db_null_result(co_await state->user_repo->set_system_user_credentials(
      std::move(body.username), std::move(body.password_hash)));
}

Reply<std::optional<StoredUser>> find_user_by_username_handler(State state, http::RouteContext& ctx) {
  co_return db_result(co_await state->user_repo->find_by_username(ctx.param("username")));
}

Reply<std::optional<StoredUser>> find_user_by_id_handler(State state, http::RouteContext& ctx) {
  co_return db_result(co_await state->user_repo->find_by_id(ctx.param("id")));
}

Reply<> update_user_password_hash_handler(State state, http::RouteContext& ctx,
                                          UpdatePasswordHashRequest body) {
  // Changes only the stored hash. Unlike set_admin_password it does not rotate the signing secret,
  // so running sessions go on.
  co_return db_null_result(
      co_await state->user_repo->update_password(ctx.param("id"), std::move(body.password_hash)));
}

Reply<> update_user_username_handler(State state, http::RouteContext& ctx, UpdateUsernameRequest body) {
  co_return db_null_result(
      co_await state->user_repo->update_username(ctx.param("id"), std::move(body.username)));
}

// Writes the column of this user only; the running JwtService is not told and goes on with the
// secret it holds.
Reply<> update_user_jwt_secret_handler(State state, http::RouteContext& ctx, UpdateJwtSecretRequest body) {
  co_return db_null_result(
      co_await state->user_repo->update_jwt_secret(ctx.param("id"), std::move(body.jwt_secret)));
}

Reply<> update_user_last_login_handler(State state, http::RouteContext& ctx) {
  co_return db_null_result(co_await state->user_repo->update_last_login(ctx.param("id")));
}

// Finds the account that the WebUI routes act on. A missing one is NotFound here, where
// qr_login_handler reports the same case as Internal.
asio::awaitable<std::expected<db::User, common::ApiError>> resolve_webui_admin(State state) {
  auto user = co_await state->user_repo->get_primary_webui_user();
  if (!user) co_return database_error(user.error());
  if (!user->has_value())
    co_return std::unexpected(common::ApiError::NotFound("No WebUI admin user configured"));
  co_return std::move(**user);
}

// Stores a new password hash for the WebUI administrator and ends its older
// sessions.
asio::awaitable<std::expected<void, common::ApiError>> set_admin_password(State state, std::string password) {
  // Looked up first, so that a missing administrator is reported before the costly hashing.
  auto admin = co_await resolve_webui_admin(state);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  auto hash = co_await hash_on_pool(std::move(password));
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  auto stored = co_await state->user_repo->update_password(admin->id, *hash);
  if (!stored) co_return database_error(stored.error());
  // Last on purpose: sessions end only once the new hash is in the database.
  co_return co_await rotate_and_store_secret(state, admin->id);
}

Reply<> webui_change_password_handler(State state, http::RouteContext&, WebuiChangePasswordRequest body) {
  // Validation happens here and not in set_admin_password, because the reset handler passes a
  // generated password to the same function.
  if (auto valid = validation::validate_password(body.new_password); !valid)
    co_return auth_error(valid.error());
  auto changed = co_await set_admin_password(state, std::move(body.new_password));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return message_reply("Password changed successfully");
}

Reply<WebuiChangeUsernameResponse> webui_change_username_handler(State state, http::RouteContext&,
                                                                 WebuiChangeUsernameRequest body) {
  // Trimmed before validation, so the name that is checked is also the one stored and returned: "
  // admin " becomes "admin".
  auto username = std::string(common::trim_white_space(body.new_username));
  if (auto valid = validation::validate_username(username); !valid) co_return auth_error(valid.error());
  auto admin = co_await resolve_webui_admin(state);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  // An unchanged name skips the write and is answered as success.
  if (admin->username != username) {
    auto stored = co_await state->user_repo->update_username(admin->id, username);
    if (!stored) co_return database_error(stored.error());
  }
  co_return WebuiChangeUsernameResponse{std::move(username)};
}

Reply<WebuiResetPasswordResponse> webui_reset_password_handler(State state, http::RouteContext&) {
  auto generated = password::generate_strong_password(16);
  // Passed as a copy, because the reply below still needs the plain text. The password is returned
  // only after its hash has been stored.
  auto changed = co_await set_admin_password(state, generated);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return WebuiResetPasswordResponse{std::move(generated)};
}

Reply<WebuiGenerateQrTokenResponse> webui_generate_qr_token_handler(State state, http::RouteContext&) {
  // Token and expiry come from one call, so the reply shows the expiry the store itself recorded
  // for this token.
  auto issued = state->qr_store->generate_with_expiry();
  co_return WebuiGenerateQrTokenResponse{std::move(issued.token), issued.expires_at_ms};
}

}  // namespace routes

void auth_routes_with(http::Router& router, AuthRouterState state_value, AuthLimiters limiters) {
  using namespace routes;
  // Fills in a default configuration, so that the layers below get a non-null pointer. This has to
  // happen before the state becomes const on the next line.
  if (!state_value.client_address) state_value.client_address = std::make_shared<const ClientAddressConfig>();
  auto state = std::make_shared<const AuthRouterState>(std::move(state_value));
  const auto& address = state->client_address;
  // The flag is false whatever state->local_mode says, so the session routes ask for a token in
  // local mode too.
  auto session_auth = auth_layer(AuthState{state->jwt_service, state->user_repo, false});

  router.group(state)
      .layer(auth_rate_limit_layer(limiters.login, address))
      .post("/login", login_handler)
      .post("/api/auth/qr-login", qr_login_handler);
  router.group(state)
      .layer(api_rate_limit_layer(limiters.api, address))
      .get("/api/auth/status", status_handler);
  const bool local_mode = state->local_mode;
  // Captures the flag by value and hands it to a separate coroutine, which keeps its own copy as a
  // parameter. If the lambda were the coroutine, it would read the capture from the closure after
  // a suspension.
  http::Layer local_only = [local_mode](http::Request& request, http::Next next) {
    return refuse_outside_local_mode(local_mode, request, next);
  };
  // A layer added later wraps the earlier ones, so the API limiter runs first and requests that
  // local_only then refuses are counted too.
  router.group(state)
      .layer(local_only)
      .layer(api_rate_limit_layer(limiters.api, address))
      .get("/api/auth/internal/users", list_internal_users_handler)
      .post("/api/auth/internal/users", create_internal_user_handler)
      .get("/api/auth/internal/users/system", get_system_user_handler)
      .post("/api/auth/internal/users/system/credentials", set_system_user_credentials_handler)
      .get("/api/auth/internal/users/by-username/{username}", find_user_by_username_handler)
      .get("/api/auth/internal/users/{id}", find_user_by_id_handler)
      .post("/api/auth/internal/users/{id}/password", update_user_password_hash_handler)
      .post("/api/auth/internal/users/{id}/username", update_user_username_handler)
      .post("/api/auth/internal/users/{id}/jwt-secret", update_user_jwt_secret_handler)
      .post("/api/auth/internal/users/{id}/last-login", update_user_last_login_handler)
      .post("/api/webui/change-password", webui_change_password_handler)
      .post("/api/webui/change-username", webui_change_username_handler)
      .post("/api/webui/reset-password", webui_reset_password_handler)
      .post("/api/webui/generate-qr-token", webui_generate_qr_token_handler);
  // Session routes: innermost the action limiter (it sees the current user),
  // then authentication, outermost the API limiter.
  router.group(state)
      .layer(authenticated_action_rate_limit_layer(limiters.action, address))
      .layer(session_auth)
      .layer(api_rate_limit_layer(limiters.api, address))
      .post("/logout", logout_handler)
      .get("/api/auth/user", user_handler)
      .post("/api/auth/change-password", change_password_handler)
      .get("/api/ws-token", ws_token_handler);
  // Without session_auth, since the token is in the body. The action limiter therefore runs with
  // no current user set by this group.
  router.group(state)
      .layer(authenticated_action_rate_limit_layer(limiters.action, address))
      .layer(api_rate_limit_layer(limiters.api, address))
      .post("/api/auth/refresh", refresh_handler);
  router.group().route(http::Method::Get, "/qr-login", qr_login_page);
}

void auth_routes(http::Router& router, AuthRouterState state, common::async::TaskGroup& tasks) {
  AuthLimiters limiters;
  // Must come before the limiters are moved into auth_routes_with. Callers that use
  // auth_routes_with directly, as the test server does, get no cleanup tasks.
  for (const auto& limiter : {limiters.login, limiters.api, limiters.action})
    RateLimiter::start_cleanup_task(limiter, std::chrono::seconds(60), tasks);
  auth_routes_with(router, std::move(state), std::move(limiters));
}

}  // namespace mirbex::auth
