/*
 * Maps an AuthError's kind and stored message to two forms: a descriptive text from display(), and
 * an API error from to_api_error(). Validation and token failures reach the API error as the bare
 * message, without the prefix display() puts before it. The kinds that become an internal error
 * take their text from display() instead.
 */
#include "mirbex/auth/error.hpp"

#include <fmt/format.h>

#include "mirbex/common/error.hpp"

namespace mirbex::auth {

std::string AuthError::display() const {
  switch (kind_) {
    case Kind::InvalidCredentials:
      return "Invalid credentials";
    case Kind::PasswordValidation:
      return fmt::format("Password validation failed: {}", message_);
    case Kind::UsernameValidation:
      return fmt::format("Username validation failed: {}", message_);
    case Kind::TokenExpired:
      return "Token expired";
    case Kind::InvalidToken:
      return fmt::format("Token invalid: {}", message_);
    case Kind::TokenBlacklisted:
      return "Token blacklisted";
    case Kind::RateLimitExceeded:
      return "Rate limit exceeded";
    case Kind::PasswordHash:
      return fmt::format("Password hash error: {}", message_);
    case Kind::SecretUnsaved:
      return fmt::format("The session signing secret is not saved: {}", message_);
  }
  // Reached for a kind_ with no case above, which gives an empty text.
  return {};
}

common::ApiError AuthError::to_api_error() const {
  switch (kind_) {
    case Kind::InvalidCredentials:
      return common::ApiError::Unauthorized("Invalid username or password");
    case Kind::PasswordValidation:
    case Kind::UsernameValidation:
      return common::ApiError::BadRequest(message_);
    case Kind::TokenExpired:
      return common::ApiError::Unauthorized("Token expired");
    case Kind::InvalidToken:
      return common::ApiError::Unauthorized(message_);
    case Kind::TokenBlacklisted:
      return common::ApiError::Unauthorized("Token has been revoked");
    case Kind::RateLimitExceeded:
      return common::ApiError::RateLimited();
    case Kind::PasswordHash:
    case Kind::SecretUnsaved:
      // Leaves the switch for the internal error below, whose text keeps its prefix, as in
      // "Password hash error: ...".
      break;
  }
  return common::ApiError::Internal(display());
}

}  // namespace mirbex::auth
