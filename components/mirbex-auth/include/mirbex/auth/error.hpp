#pragma once
// The error of the authentication component and its HTTP form.

#include <string>

namespace mirbex::common {
class ApiError;
}

namespace mirbex::auth {

class AuthError {
 public:
  enum class Kind {
    InvalidCredentials,
    PasswordValidation,  // carries the rule's message
    UsernameValidation,  // carries the rule's message
    TokenExpired,
    InvalidToken,  // carries the reason
    TokenBlacklisted,
    RateLimitExceeded,
    PasswordHash,   // carries the library's error text
    SecretUnsaved,  // the signing secret is not on the disk: carries why
  };

  static AuthError InvalidCredentials() { return AuthError(Kind::InvalidCredentials); }
  static AuthError PasswordValidation(std::string m) {
    return AuthError(Kind::PasswordValidation, std::move(m));
  }
  static AuthError UsernameValidation(std::string m) {
    return AuthError(Kind::UsernameValidation, std::move(m));
  }
  static AuthError TokenExpired() { return AuthError(Kind::TokenExpired); }
  static AuthError InvalidToken(std::string m) { return AuthError(Kind::InvalidToken, std::move(m)); }
  static AuthError TokenBlacklisted() { return AuthError(Kind::TokenBlacklisted); }
  static AuthError RateLimitExceeded() { return AuthError(Kind::RateLimitExceeded); }
  static AuthError PasswordHash(std::string m) { return AuthError(Kind::PasswordHash, std::move(m)); }
  static AuthError SecretUnsaved(std::string m) { return AuthError(Kind::SecretUnsaved, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // What log lines show, e.g. "Token invalid: JWT verification failed: ...".
  std::string display() const;
  // The reply of this error (status, code and public text).
  common::ApiError to_api_error() const;

 private:
  explicit AuthError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace mirbex::auth
