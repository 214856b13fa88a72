#pragma once
// The authentication routes of the browser interface: password and QR-code
// login, session status, the current user, password and user-name changes,
// token refresh, the WebSocket token and the administrator operations under
// /api/webui. Passwords and tokens received are `SecretText`: a request
// record written anywhere shows their masks only. Replies carry the tokens
// and passwords they hand out in the clear, as they must.

#include <cstdint>
#include <string>

#include "mirbex/api_types/secret_fields.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::auth {

// Body of POST /login.
struct LoginRequest {
  std::string username;
  SecretText password;

  bool operator==(const LoginRequest&) const = default;
};
MIRBEX_RECORD_DECL(LoginRequest);

// Body of POST /api/auth/qr-login.
struct QrLoginRequest {
  SecretText qr_token;

  bool operator==(const QrLoginRequest&) const = default;
};
MIRBEX_RECORD_DECL(QrLoginRequest);

// Body of POST /api/auth/change-password.
struct ChangePasswordRequest {
  SecretText current_password;
  SecretText new_password;

  bool operator==(const ChangePasswordRequest&) const = default;
};
MIRBEX_RECORD_DECL(ChangePasswordRequest);

// Body of POST /api/auth/refresh.
struct RefreshTokenRequest {
  SecretText token;

  bool operator==(const RefreshTokenRequest&) const = default;
};
MIRBEX_RECORD_DECL(RefreshTokenRequest);

// Body of POST /api/webui/change-password; no present password is asked.
struct WebuiChangePasswordRequest {
  SecretText new_password;

  bool operator==(const WebuiChangePasswordRequest&) const = default;
};
MIRBEX_RECORD_DECL(WebuiChangePasswordRequest);

// Body of POST /api/webui/change-username.
struct WebuiChangeUsernameRequest {
  std::string new_username;

  bool operator==(const WebuiChangeUsernameRequest&) const = default;
};
MIRBEX_RECORD_DECL(WebuiChangeUsernameRequest);

// The part of a user that clients may see.
struct PublicUser {
  std::string id;
  std::string username;

  bool operator==(const PublicUser&) const = default;
};
MIRBEX_RECORD_DECL(PublicUser);

// Bare reply of both login routes.
struct LoginResponse {
  bool success = true;
  std::string message;
  PublicUser user;
  std::string token;  // the signed session token

  // success true, message "Login successful".
  static LoginResponse make(PublicUser user, std::string token);

  bool operator==(const LoginResponse&) const = default;
};
MIRBEX_RECORD_DECL(LoginResponse);

// Bare reply of GET /api/auth/status.
struct AuthStatusResponse {
  bool success = true;
  bool needs_setup = false;  // no user account exists yet
  std::uint64_t user_count = 0;
  bool is_authenticated = false;

  bool operator==(const AuthStatusResponse&) const = default;
};
MIRBEX_RECORD_DECL(AuthStatusResponse);

// Bare reply of GET /api/auth/user.
struct UserInfoResponse {
  bool success = true;
  PublicUser user;

  bool operator==(const UserInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(UserInfoResponse);

// Bare reply of POST /api/auth/refresh.
struct RefreshResponse {
  bool success = true;
  std::string token;

  bool operator==(const RefreshResponse&) const = default;
};
MIRBEX_RECORD_DECL(RefreshResponse);

// Bare reply of GET /api/ws-token.
struct WsTokenResponse {
  bool success = true;
  std::string ws_token;
  std::uint64_t expires_in = 0;  // lifetime in milliseconds

  bool operator==(const WsTokenResponse&) const = default;
};
MIRBEX_RECORD_DECL(WsTokenResponse);

struct WebuiChangeUsernameResponse {
  std::string username;

  bool operator==(const WebuiChangeUsernameResponse&) const = default;
};
MIRBEX_RECORD_DECL(WebuiChangeUsernameResponse);

// The password the server generated and set.
struct WebuiResetPasswordResponse {
  std::string new_password;

  bool operator==(const WebuiResetPasswordResponse&) const = default;
};
MIRBEX_RECORD_DECL(WebuiResetPasswordResponse);

// A one-time QR login token just issued.
struct WebuiGenerateQrTokenResponse {
  std::string token;
  std::int64_t expires_at_ms = 0;

  bool operator==(const WebuiGenerateQrTokenResponse&) const = default;
};
MIRBEX_RECORD_DECL(WebuiGenerateQrTokenResponse);

}  // namespace mirbex::api_types::auth
