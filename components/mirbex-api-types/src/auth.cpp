/*
 * Ties the login, password, token and WebUI account messages to their field names, and builds the
 * login reply, whose success flag and message are fixed. No field here has a default or an omit
 * rule, so the mapping itself adds no value and leaves none out.
 */
#include "mirbex/api_types/auth.hpp"

#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::auth {

MIRBEX_RECORD(LoginRequest, MIRBEX_FIELD(username), MIRBEX_FIELD(password));

MIRBEX_RECORD(QrLoginRequest, MIRBEX_FIELD(qr_token));

MIRBEX_RECORD(ChangePasswordRequest, MIRBEX_FIELD(current_password), MIRBEX_FIELD(new_password));

MIRBEX_RECORD(RefreshTokenRequest, MIRBEX_FIELD(token));

MIRBEX_RECORD(WebuiChangePasswordRequest, MIRBEX_FIELD(new_password));

MIRBEX_RECORD(WebuiChangeUsernameRequest, MIRBEX_FIELD(new_username));

MIRBEX_RECORD(PublicUser, MIRBEX_FIELD(id), MIRBEX_FIELD(username));

// Takes both arguments by value and moves them into the reply, so a caller that passes temporaries
// pays for no copy. It sets success to true whatever it is given, so call it only once the login
// has been accepted.
LoginResponse LoginResponse::make(PublicUser user, std::string token) {
  LoginResponse r;
  r.success = true;
  r.message = "Login successful";
  r.user = std::move(user);
  r.token = std::move(token);
  return r;
}

// A field added here must also be set in make, or the reply goes out with that member's initial
// value.
MIRBEX_RECORD(LoginResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(message), MIRBEX_FIELD(user),
              MIRBEX_FIELD(token));

MIRBEX_RECORD(AuthStatusResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(needs_setup), MIRBEX_FIELD(user_count),
              MIRBEX_FIELD(is_authenticated));

MIRBEX_RECORD(UserInfoResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(user));

MIRBEX_RECORD(RefreshResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(token));

MIRBEX_RECORD(WsTokenResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(ws_token), MIRBEX_FIELD(expires_in));

MIRBEX_RECORD(WebuiChangeUsernameResponse, MIRBEX_FIELD(username));

MIRBEX_RECORD(WebuiResetPasswordResponse, MIRBEX_FIELD(new_password));

MIRBEX_RECORD(WebuiGenerateQrTokenResponse, MIRBEX_FIELD(token), MIRBEX_FIELD(expires_at_ms));

}  // namespace mirbex::api_types::auth
