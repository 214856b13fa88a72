/*
 * Hashes and checks passwords with bcrypt through libcrypt, generates random passwords, and
 * validates passwords and usernames. Hashing and checking both cut the input with bcrypt_input and
 * pass it to run_crypt, so they agree on which bytes count. bcrypt is slow on purpose:
 * hash_password and verify_password block their caller, while verify_password_timed hands the work
 * to run_blocking and evens out how long a check takes.
 */
#include "mirbex/auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "random.hpp"

namespace asio = boost::asio;

namespace mirbex::auth::password {

namespace {

constexpr std::size_t kBcryptMaxBytes = 72;

// bcrypt reads a C string: a NUL byte would cut the password short, so such
// a password is never hashed or accepted.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string bcrypt_input(std::string_view password) {
  // bcrypt uses at most 72 bytes. With the same cut for hashing and checking, a 100-byte password
  // is hashed and later matched on its first 72.
  return std::string(password.substr(0, std::min(password.size(), kBcryptMaxBytes)));
}

bool looks_like_bcrypt(std::string_view hash) {
  // crypt picks its algorithm from the start of the setting, so this test keeps hashes of other
  // schemes from being run. A bcrypt string has 60 characters: 7 for prefix and cost, 22 of salt
  // and 31 of digest.
  return hash.size() == 60 &&
         (hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$"));
}

std::expected<std::string, AuthError> run_crypt(const std::string& phrase, const char* setting) {
  // crypt_data is tens of kilobytes, too much for a small thread stack. crypt_r works only in this
  // block, so concurrent calls do not disturb each other.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  // libcrypt reports failure either as null or as a string starting with '*'. errno was cleared
  // before the call so that an older error is not reported here.
  if (out == nullptr || out[0] == '*') {
    return std::unexpected(
        AuthError::PasswordHash(errno != 0 ? std::strerror(errno) : std::string("invalid hash setting")));
  }
  // out points into data, so the text is copied before data is freed.
  return std::string(out);
}

}  // namespace

std::expected<std::string, AuthError> hash_password(std::string_view password) {
  if (has_nul(password)) return std::unexpected(AuthError::PasswordHash("password contains a NUL byte"));
  const auto salt = detail::os_random_bytes(16);
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return std::unexpected(AuthError::PasswordHash(std::strerror(errno)));
  }
  return run_crypt(bcrypt_input(password), setting.data());
}

std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view hash) {
  if (!looks_like_bcrypt(hash)) return std::unexpected(AuthError::PasswordHash("invalid bcrypt hash"));
  const std::string stored(hash);
  // The stored hash serves as the setting: crypt reads cost and salt from it, so hashes made at
  // another cost still verify.
  auto computed = run_crypt(bcrypt_input(password), stored.c_str());
  if (!computed) return std::unexpected(std::move(computed.error()));
  // Tested after the hashing, so such a password takes as long as a wrong one. It must come before
  // the comparison: "abc", a NUL and "x" would be hashed as "abc" and could match.
  if (has_nul(password)) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. It reads stored.size()
  // bytes from both sides, so the sizes must be compared first.
  return computed->size() == stored.size() &&
         CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) == 0;
}

asio::awaitable<std::expected<bool, AuthError>> verify_password_timed(std::string password,
                                                                      std::string hash) {
  const auto start = std::chrono::steady_clock::now();
  // The references point into this coroutine's frame, so the frame must not go away before the
  // check has ended.
  auto check = [&password, &hash] { return verify_password(password, hash); };
  std::expected<bool, AuthError> result =
      std::unexpected(AuthError::PasswordHash("Task join error: not run"));
  try {
    result = co_await common::async::run_blocking(check);
  } catch (const std::exception& e) {
    co_return std::unexpected(AuthError::PasswordHash(fmt::format("Task join error: {}", e.what())));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A match, a mismatch and an error returned by verify_password all wait until kVerifyFloor has
  // passed since start. Otherwise a malformed hash, refused without any bcrypt work, would answer
  // noticeably sooner.
  if (elapsed < kVerifyFloor) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kVerifyFloor - elapsed);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return result;
}

const std::string& dummy_hash() {
  // Built once, on first use, and that call pays for a full bcrypt run. It is made at kBcryptCost,
  // so a check against it takes the same work as one against a hash from hash_password.
  static const std::string hash = [] {
    auto made = hash_password("mirbex-dummy-password-for-unknown-users");
    if (!made) {
      std::fputs("bcrypt hash of constant input must succeed\n", stderr);
      std::abort();
    }
    return std::move(*made);
  }();
  return hash;
}

std::string generate_strong_password(std::size_t length) {
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kSymbols = "!@#$%^&*";
  static constexpr std::string_view kAll =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
  std::string out;
  // One character of each class is always included, so a length below 4 still gives 4 characters.
  // A length of 12 gives those 4 plus 8 drawn from kAll.
  out.reserve(std::max<std::size_t>(length, 4));
  const auto required = detail::os_random_bytes(4);
  out += kUpper[required[0] % kUpper.size()];
  out += kLower[required[1] % kLower.size()];
  out += kDigits[required[2] % kDigits.size()];
  out += kSymbols[required[3] % kSymbols.size()];
  if (length >= 5) {
    for (auto byte : detail::os_random_bytes(length - 4)) out += kAll[byte % kAll.size()];
  }
  // Without the shuffle the first four characters would always be upper case, lower case, digit
  // and symbol, in that order. Step i swaps with a position from 0 to i; out holds at least 4
  // characters, so size() - 1 cannot wrap.
  const auto shuffle = detail::os_random_bytes(out.size());
  for (std::size_t i = out.size() - 1; i >= 1; --i) std::swap(out[i], out[shuffle[i] % (i + 1)]);
  return out;
}

}  // namespace mirbex::auth::password

namespace mirbex::auth::validation {

std::expected<void, AuthError> validate_password(std::string_view password) {
  if (password.size() < 8)
    return std::unexpected(AuthError::PasswordValidation("Password must be at least 8 characters"));
  if (password.size() > 128)
    return std::unexpected(AuthError::PasswordValidation("Password must not exceed 128 characters"));
  static constexpr std::array<std::string_view, 5> kCommon = {"password", "12345678", "123456789", "qwertyui",
                                                              "abcdefgh"};
  // Only a whole match counts, in any letter case: "PassWord" is refused here, "password1" is not.
  const auto lowered = common::text::ascii_lower(password);
  for (auto common_password : kCommon) {
    if (lowered == common_password)
      return std::unexpected(AuthError::PasswordValidation("Password is too common"));
  }
  return {};
}

std::expected<void, AuthError> validate_username(std::string_view username) {
  if (username.size() < 3)
    return std::unexpected(AuthError::UsernameValidation("Username must be at least 3 characters"));
  if (username.size() > 32)
    return std::unexpected(AuthError::UsernameValidation("Username must not exceed 32 characters"));
  for (unsigned char c : username) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-')
      return std::unexpected(AuthError::UsernameValidation(
          "Username may only contain letters, digits, underscores, and hyphens"));
  }
  auto edge = [](char c) { return c == '_' || c == '-'; };
  // front() and back() need a non-empty string, which the minimum length above ensures.
  if (edge(username.front()) || edge(username.back()))
    return std::unexpected(
        AuthError::UsernameValidation("Username must not start or end with a hyphen or underscore"));
  return {};
}

}  // namespace mirbex::auth::validation
