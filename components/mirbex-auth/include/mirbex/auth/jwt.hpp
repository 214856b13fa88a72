#pragma once
// Session tokens: HS256 JSON Web Tokens under one process-wide signing secret,
// valid for 24 hours (accepted 60 s longer), with a revocation list.
//
// Tokens are signed and checked by a small signer of our own over OpenSSL's
// HMAC-SHA-256: header {"alg":"HS256","typ":"JWT"}, claims in the order
// user_id, username, iat, exp, iss, aud, jti. The token id "jti" is 128
// random bits, so no two tokens are alike even for one user in one second
// (a revoked token never takes another session with it); reading claims does
// not need it. Only HS256 is accepted; the issuer must be "mirbex" or
// "zaredo" and the audience "mirbex-webui".
//
// The revocation list holds SHA-256 hashes of revoked tokens, never tokens.
// With a revocation file it is kept there too (one "hash expiry" line per
// token, written before blacklist_token returns), so that a logged-out token
// stays refused after a restart; entries whose token has expired are dropped
// when the file is loaded. A rotation empties the list and leaves in the file
// one mark, its time: every token issued at or before it is refused from then
// on, also after a restart that brings back an earlier secret (JWT_SECRET),
// and no later token is issued within that second.
//
// A secret made at a start is written beside the serving: the service is
// given that write, and signs no token, and rotates nothing, until the write
// is done (a failed write leaves it refusing, with the write's error).
// Verifying needs no wait: a token of this secret can only come from a
// signing, which waited.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/auth/error.hpp"
#include "mirbex/common/async/durable_write.hpp"

namespace mirbex::auth {

inline constexpr std::uint64_t kTokenLifetimeSeconds = 86400;
inline constexpr std::uint64_t kTokenLeewaySeconds = 60;

struct TokenPayload {
  std::string user_id;
  std::string username;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::string iss;
  std::string aud;
};

struct ResolvedSecret {
  std::string secret;
  bool generated = false;
};

// The signing secret: the environment's value, else the stored one, else 64
// fresh random bytes in standard base64 (88 characters, `generated`). An
// empty value counts as absent: an empty key would let anyone sign tokens.
ResolvedSecret resolve_jwt_secret(std::optional<std::string> env_value,
                                  std::optional<std::string> stored_value);

// SHA-256 of the token's bytes, 64 lower-case hexadecimal digits.
std::string token_hash(std::string_view token);

class JwtService {
 public:
  // `revocation_file` empty: the revocation list lives in memory only. A
  // revocation file that cannot be read is logged, and the list starts empty.
  explicit JwtService(std::string secret, std::filesystem::path revocation_file = {});
  // With a revocation file that must be read: fails, naming the file, when it
  // exists but cannot be (a link or a folder in its place, no permission).
  // The file is private (0600) and never opened through a link; it is
  // rewritten through a temporary file made exclusively. `secret_saved`: the
  // write that puts a secret made at this start on the disk; none when the
  // secret is there already or comes from outside.
  static std::expected<std::shared_ptr<JwtService>, std::string> with_revocation_file(
      std::string secret, std::filesystem::path revocation_file,
      std::shared_ptr<common::async::DurableWrite> secret_saved = nullptr);
  ~JwtService();
  JwtService(const JwtService&) = delete;
  JwtService& operator=(const JwtService&) = delete;

  // Waits until the signing secret is on the disk (at once when it was
  // there already); SecretUnsaved with the write's error when it failed.
  // Every signing road awaits it first.
  boost::asio::awaitable<std::expected<void, AuthError>> secret_saved() const;
  // SecretUnsaved while the secret's write is pending or failed: a token
  // signed with a secret the next start may not find would be a session
  // that ends at a crash for no reason the user could see.
  std::expected<std::string, AuthError> sign(std::string_view user_id, std::string_view username) const;
  // TokenBlacklisted (checked first), TokenExpired, or InvalidToken
  // "JWT verification failed: ...".
  std::expected<TokenPayload, AuthError> verify(std::string_view token) const;
  // Never fails; a text that is no token is recorded with an expiry a day ahead.
  void blacklist_token(std::string_view token);
  // A new random secret (returned for the caller to store); every earlier
  // token stops verifying and the revocation list is emptied. With a
  // revocation file, fails (changing nothing) when the rotation's mark cannot
  // be written there, and (SecretUnsaved) while the start's secret is not on
  // the disk: its write would store the old secret after the new one.
  std::expected<std::string, AuthError> rotate_secret();

  std::size_t revoked_count() const;
  // The expiry recorded for a revoked token's hash.
  std::optional<std::uint64_t> revoked_expiry(std::string_view token) const;

  // Signs arbitrary claims (JSON object text) with header `header_json` under
  // the current secret; for tests of foreign or malformed tokens.
  std::string sign_raw(std::string_view header_json, std::string_view claims_json) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirbex::auth
