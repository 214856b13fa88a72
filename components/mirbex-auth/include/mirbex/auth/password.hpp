#pragma once
// Password hashes (bcrypt "$2b$", cost 12, through libxcrypt), a check with
// equalised timing, strong random passwords and the rules for new passwords
// and user names.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "mirbex/auth/error.hpp"

namespace mirbex::auth::password {

inline constexpr unsigned kBcryptCost = 12;
inline constexpr std::chrono::milliseconds kVerifyFloor{50};

// CPU-bound: run on the blocking pool. Only the first 72 bytes count.
std::expected<std::string, AuthError> hash_password(std::string_view password);
// PasswordHash when `hash` is not a bcrypt hash.
std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view hash);
// verify_password on the blocking pool, answered no sooner than 50 ms after
// the call.
boost::asio::awaitable<std::expected<bool, AuthError>> verify_password_timed(std::string password,
                                                                             std::string hash);
// The hash of a fixed password, made once on first use, for checks of users
// that do not exist so that they cost the same bcrypt work.
const std::string& dummy_hash();
// max(length, 4) characters with at least one upper-case letter, one
// lower-case letter, one digit and one of "!@#$%^&*", shuffled.
std::string generate_strong_password(std::size_t length);

}  // namespace mirbex::auth::password

namespace mirbex::auth::validation {

std::expected<void, AuthError> validate_password(std::string_view password);
std::expected<void, AuthError> validate_username(std::string_view username);

}  // namespace mirbex::auth::validation
