#include "mirbex/auth/jwt.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "log.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/per_thread.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "random.hpp"
#include "sharded_map.hpp"

namespace mirbex::auth {

// What a token's header and claims are read by: each member any JSON value,
// its type checked where it is used; a member given twice is refused.
struct TokenHeader {
  std::optional<Json> alg;
};
MIRBEX_RECORD_DECL(TokenHeader);
MIRBEX_RECORD(TokenHeader, MIRBEX_FIELD(alg));

struct TokenClaims {
  std::optional<Json> user_id;
  std::optional<Json> username;
  std::optional<Json> iat;
  std::optional<Json> exp;
  std::optional<Json> iss;
  std::optional<Json> aud;
};
MIRBEX_RECORD_DECL(TokenClaims);
MIRBEX_RECORD(TokenClaims, MIRBEX_FIELD(user_id), MIRBEX_FIELD(username), MIRBEX_FIELD(iat),
              MIRBEX_FIELD(exp), MIRBEX_FIELD(iss), MIRBEX_FIELD(aud));

namespace {

constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

// kHs256Header as it stands in a token this service signed.
std::string_view signed_header_b64() {
  static const std::string encoded = common::base64::encode_url_unpadded(kHs256Header);
  return encoded;
}
constexpr std::size_t kTokenIdBytes = 16;  // the "jti" claim: 32 hexadecimal digits
// The revocation file's line "rotated <seconds>": the time of the last rotation.
constexpr std::string_view kRotationMark = "rotated";
// A list far longer than a day of logouts is not ours to load.
constexpr std::size_t kMaxRevocationFileBytes = 64 * 1024 * 1024;

std::int64_t jwt_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using common::hmac_sha256;

std::string generate_secret() {
  auto bytes = detail::os_random_bytes(64);
  return common::base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> string_claim(const std::optional<Json>& claim, const char* name) {
  if (!claim) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!claim->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", name));
  return claim->get<std::string>();
}

std::expected<std::uint64_t, std::string> time_claim(const std::optional<Json>& claim, const char* name) {
  if (!claim) return std::unexpected(fmt::format("missing field `{}`", name));
  if (claim->is_number_unsigned()) return claim->get<std::uint64_t>();
  if (claim->is_number_integer() && claim->get<std::int64_t>() >= 0) return claim->get<std::uint64_t>();
  return std::unexpected(fmt::format("invalid type for field `{}`", name));
}

enum class DecodeFailure { Expired, Invalid };
struct DecodeError {
  DecodeFailure kind;
  std::string text;
};

// Whether a token of expiry `exp` is past it and its leeway at `now`.
bool expired_at(std::uint64_t exp, std::int64_t now) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(exp, INT64_MAX)) <
         now - static_cast<std::int64_t>(kTokenLeewaySeconds);
}

// The last token a thread verified, with what it carried: a browser session
// sends the same token with every request, and its signature and claims need
// not be checked again while the secret that signed it stands. `epoch` names
// the service and its secret (a rotation takes a new one), so a token is
// taken from here only under the secret that verified it; revocation and
// expiry are checked on every request as before.
struct VerifiedToken {
  std::uint64_t epoch = 0;  // 0: none
  std::string token;
  TokenPayload payload;
};
constinit common::PerThread<VerifiedToken> verified_tokens;

// A number no service or secret had before in this process.
std::uint64_t next_secret_epoch() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Checks a compact token under `secret`; `check_expiry` false skips only the
// expiry test.
std::expected<TokenPayload, DecodeError> decode_token(std::string_view token, std::string_view secret,
                                                      bool check_expiry) {
  auto invalid = [](std::string text) {
    return std::unexpected(DecodeError{DecodeFailure::Invalid, std::move(text)});
  };
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return invalid("InvalidToken");
  const auto header_b64 = token.substr(0, first);
  const auto claims_b64 = token.substr(first + 1, second - first - 1);
  const auto signature_b64 = token.substr(second + 1);
  // The header this service signs is taken as it stands; any other is read.
  if (header_b64 != signed_header_b64()) {
    auto header_text = common::base64::decode_url_unpadded(header_b64);
    if (!header_text) return invalid("Base64 error: " + header_text.error());
    TokenHeader header;
    if (auto bad = common::record::read_text_into(*header_text, header))
      return invalid("JSON error: " + bad->message);
    const auto& alg = header.alg;
    if (!alg || !alg->is_string() || *alg != "HS256") return invalid("InvalidAlgorithm");
  }
  auto signature = common::base64::decode_url_unpadded(signature_b64);
  if (!signature) return invalid("Base64 error: " + signature.error());
  const auto expected = hmac_sha256(secret, token.substr(0, second));
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return invalid("InvalidSignature");
  auto claims_text = common::base64::decode_url_unpadded(claims_b64);
  if (!claims_text) return invalid("Base64 error: " + claims_text.error());
  TokenClaims claims;
  if (auto bad = common::record::read_text_into(*claims_text, claims))
    return invalid("JSON error: " + bad->message);
  if (!claims.exp) return invalid("Missing required claim: exp");
  auto exp = time_claim(claims.exp, "exp");
  if (!exp) return invalid("JSON error: " + exp.error());
  if (check_expiry) {
    if (expired_at(*exp, jwt_now_seconds()))
      return std::unexpected(DecodeError{DecodeFailure::Expired, "ExpiredSignature"});
  }
  const auto& iss = claims.iss;
  if (!iss || !iss->is_string() || (*iss != "mirbex" && *iss != "zaredo")) return invalid("InvalidIssuer");
  const auto& aud = claims.aud;
  if (!aud || !aud->is_string() || *aud != "mirbex-webui") return invalid("InvalidAudience");
  TokenPayload payload;
  auto user_id = string_claim(claims.user_id, "user_id");
  if (!user_id) return invalid("JSON error: " + user_id.error());
  auto username = string_claim(claims.username, "username");
  if (!username) return invalid("JSON error: " + username.error());
  auto iat = time_claim(claims.iat, "iat");
  if (!iat) return invalid("JSON error: " + iat.error());
  payload.user_id = std::move(*user_id);
  payload.username = std::move(*username);
  payload.iat = *iat;
  payload.exp = *exp;
  payload.iss = iss->get<std::string>();
  payload.aud = aud->get<std::string>();
  return payload;
}

}  // namespace

ResolvedSecret resolve_jwt_secret(std::optional<std::string> env_value,
                                  std::optional<std::string> stored_value) {
  if (env_value && !env_value->empty()) return {std::move(*env_value), false};
  if (stored_value && !stored_value->empty()) return {std::move(*stored_value), false};
  return {generate_secret(), true};
}

std::string token_hash(std::string_view token) { return common::sha256_hex(token); }

struct JwtService::Impl {
  mutable std::shared_mutex secret_mutex;
  std::string secret;
  detail::ShardedMap<std::uint64_t> blacklist;
  // Set before the first token is revoked, never cleared: until then a
  // verification need not hash its token to look it up.
  std::atomic<bool> any_revoked{false};
  // Tokens issued at or before this second (the last rotation) are refused,
  // whatever secret signs them: a secret given again at the next start (from
  // the environment) must not bring back the sessions a rotation ended.
  std::atomic<std::uint64_t> revoked_through{0};
  std::filesystem::path revocation_file;
  std::mutex file_mutex;
  // The secret's epoch (VerifiedToken), changed with the secret under
  // secret_mutex.
  std::uint64_t secret_epoch = next_secret_epoch();
  // The write of a secret made at this start; none when it needed none.
  std::shared_ptr<common::async::DurableWrite> secret_write;

  // Whether the secret may be used to sign: its write done, else why not.
  std::expected<void, AuthError> secret_on_disk() const {
    if (!secret_write) return {};
    auto outcome = secret_write->outcome();
    if (!outcome) return std::unexpected(AuthError::SecretUnsaved("its write has not ended yet"));
    if (!*outcome) return std::unexpected(AuthError::SecretUnsaved(outcome->error()));
    return {};
  }

  static std::string mark_line(std::uint64_t through) {
    return fmt::format("{} {}\n", kRotationMark, through);
  }

  // Reads the file's entries (a missing file has none) and writes it back
  // without the expired ones, only when that changes it: a start with
  // nothing to drop writes nothing. Fails, naming the file, when it exists
  // but cannot be read: a link or a folder in its place, no permission.
  std::expected<void, std::string> load_revocations() {
    auto content = common::read_private_file(revocation_file, kMaxRevocationFileBytes);
    if (!content && !content.error().not_found()) {
      return std::unexpected("the revoked session list cannot be read: " + content.error().to_string());
    }
    std::istringstream in(content ? *content : std::string());
    const std::int64_t now = jwt_now_seconds();
    std::string hash;
    std::uint64_t exp = 0;
    std::string kept;
    while (in >> hash >> exp) {
      if (hash == kRotationMark) {
        revoked_through = std::max<std::uint64_t>(revoked_through, exp);
        continue;
      }
      // A token past its expiry and leeway can no longer verify anyway.
      if (static_cast<std::int64_t>(std::min<std::uint64_t>(exp, INT64_MAX)) +
              static_cast<std::int64_t>(kTokenLeewaySeconds) <
          now)
        continue;
      if (hash.size() != 64) continue;
      any_revoked = true;
      blacklist.write(hash, [&](auto& map) { map[hash] = exp; });
      kept += fmt::format("{} {}\n", hash, exp);
    }
    if (revoked_through > 0) kept += mark_line(revoked_through);
    const bool unchanged = content ? kept == *content : kept.empty();
    if (!unchanged) rewrite_file(kept);
    return {};
  }

  // False when the file could not be replaced (logged). The new content goes
  // to a private temporary file made exclusively, then takes the name.
  bool rewrite_file(const std::string& content) {
    auto replaced = common::replace_private_file(revocation_file, content);
    if (!replaced)
      logger()->error("revoked session list could not be written error={}", replaced.error().to_string());
    return replaced.has_value();
  }

  void append_revocation(const std::string& hash, std::uint64_t exp) {
    if (revocation_file.empty()) return;
    std::lock_guard lock(file_mutex);
    auto file = common::open_private_file(revocation_file, O_WRONLY | O_APPEND | O_CREAT);
    if (!file) {
      logger()->error("revoked session could not be recorded error={}", file.error().to_string());
      return;
    }
    const auto line = fmt::format("{} {}\n", hash, exp);
    bool ok = common::write_fully(file->get(), line).has_value();
    ok = ::fsync(file->get()) == 0 && ok;
    if (!ok) logger()->error("revoked session could not be recorded path={}", revocation_file.string());
  }
};

JwtService::JwtService(std::string secret, std::filesystem::path revocation_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->secret = std::move(secret);
  impl_->revocation_file = std::move(revocation_file);
  if (impl_->revocation_file.empty()) return;
  if (auto loaded = impl_->load_revocations(); !loaded) logger()->error("{}", loaded.error());
}

std::expected<std::shared_ptr<JwtService>, std::string> JwtService::with_revocation_file(
    std::string secret, std::filesystem::path revocation_file,
    std::shared_ptr<common::async::DurableWrite> secret_saved) {
  auto service = std::make_shared<JwtService>(std::move(secret));
  service->impl_->revocation_file = std::move(revocation_file);
  service->impl_->secret_write = std::move(secret_saved);
  if (auto loaded = service->impl_->load_revocations(); !loaded)
    return std::unexpected(std::move(loaded.error()));
  return service;
}

JwtService::~JwtService() = default;

namespace {

std::string sign_compact(std::string_view secret, std::string_view header_json,
                         std::string_view claims_json) {
  std::string token = common::base64::encode_url_unpadded(header_json);
  token += '.';
  token += common::base64::encode_url_unpadded(claims_json);
  token += '.' + common::base64::encode_url_unpadded(hmac_sha256(secret, token));
  return token;
}

}  // namespace

std::string JwtService::sign_raw(std::string_view header_json, std::string_view claims_json) const {
  std::shared_lock lock(impl_->secret_mutex);
  return sign_compact(impl_->secret, header_json, claims_json);
}

boost::asio::awaitable<std::expected<void, AuthError>> JwtService::secret_saved() const {
  if (!impl_->secret_write) co_return std::expected<void, AuthError>{};
  auto outcome = co_await impl_->secret_write->wait();
  if (!outcome) co_return std::unexpected(AuthError::SecretUnsaved(outcome.error()));
  co_return std::expected<void, AuthError>{};
}

std::expected<std::string, AuthError> JwtService::sign(std::string_view user_id,
                                                       std::string_view username) const {
  if (auto saved = impl_->secret_on_disk(); !saved) return std::unexpected(std::move(saved.error()));
  const std::int64_t now = jwt_now_seconds();
  if (now < 0)
    return std::unexpected(AuthError::InvalidToken("System clock error: time is before the Unix epoch"));
  // Under the lock that a rotation takes, and never at or before the last
  // rotation's second, which refuses every token issued until then.
  std::shared_lock lock(impl_->secret_mutex);
  const auto iat = std::max(static_cast<std::uint64_t>(now), impl_->revoked_through.load() + 1);
  // The token id makes every token unique: revocation goes by the token's
  // hash, so two logins of one user within a second must not share a token.
  const auto claims = fmt::format(
      R"({{"user_id":{},"username":{},"iat":{},"exp":{},"iss":"mirbex","aud":"mirbex-webui","jti":"{}"}})",
      Json(std::string(user_id)).dump(-1, ' ', false, Json::error_handler_t::replace),
      Json(std::string(username)).dump(-1, ' ', false, Json::error_handler_t::replace), iat,
      iat + kTokenLifetimeSeconds, detail::random_hex(kTokenIdBytes));
  return sign_compact(impl_->secret, kHs256Header, claims);
}

std::expected<TokenPayload, AuthError> JwtService::verify(std::string_view token) const {
  if (impl_->any_revoked) {
    const auto hash = token_hash(token);
    const bool revoked = impl_->blacklist.read(hash, [&](const auto& map) { return map.contains(hash); });
    if (revoked) return std::unexpected(AuthError::TokenBlacklisted());
  }
  std::shared_lock lock(impl_->secret_mutex);
  VerifiedToken& last = verified_tokens.get();
  // Compared in constant time: how far a guess matches the token kept here
  // must not show in the answer's time.
  if (last.epoch == impl_->secret_epoch && last.token.size() == token.size() && !token.empty() &&
      CRYPTO_memcmp(last.token.data(), token.data(), token.size()) == 0) {
    if (expired_at(last.payload.exp, jwt_now_seconds())) return std::unexpected(AuthError::TokenExpired());
    if (last.payload.iat <= impl_->revoked_through.load())
      return std::unexpected(AuthError::TokenBlacklisted());
    return last.payload;
  }
  auto decoded = decode_token(token, impl_->secret, true);
  if (decoded) {
    if (decoded->iat <= impl_->revoked_through.load()) return std::unexpected(AuthError::TokenBlacklisted());
    last.epoch = impl_->secret_epoch;
    last.token.assign(token);
    last.payload = *decoded;
    return std::move(*decoded);
  }
  if (decoded.error().kind == DecodeFailure::Expired) return std::unexpected(AuthError::TokenExpired());
  return std::unexpected(AuthError::InvalidToken("JWT verification failed: " + decoded.error().text));
}

void JwtService::blacklist_token(std::string_view token) {
  auto hash = token_hash(token);
  std::optional<std::uint64_t> exp;
  {
    std::shared_lock lock(impl_->secret_mutex);
    if (auto decoded = decode_token(token, impl_->secret, false)) exp = decoded->exp;
  }
  if (!exp)
    exp = static_cast<std::uint64_t>(std::max<std::int64_t>(jwt_now_seconds(), 0)) + kTokenLifetimeSeconds;
  impl_->any_revoked = true;
  impl_->blacklist.write(hash, [&](auto& map) { map[hash] = *exp; });
  impl_->append_revocation(hash, *exp);
}

std::expected<std::string, AuthError> JwtService::rotate_secret() {
  if (auto saved = impl_->secret_on_disk(); !saved) return std::unexpected(std::move(saved.error()));
  auto fresh = generate_secret();
  const std::int64_t now = jwt_now_seconds();
  if (now < 0)
    return std::unexpected(AuthError::InvalidToken("System clock error: time is before the Unix epoch"));
  {
    std::unique_lock lock(impl_->secret_mutex);
    const auto through = std::max(static_cast<std::uint64_t>(now), impl_->revoked_through.load());
    // The mark is on disk before the secret changes: a rotation that cannot
    // be made to last is refused rather than reported done.
    if (!impl_->revocation_file.empty()) {
      std::lock_guard file_lock(impl_->file_mutex);
      if (!impl_->rewrite_file(Impl::mark_line(through)))
        return std::unexpected(AuthError::InvalidToken("the revoked session list could not be written"));
    }
    impl_->revoked_through = through;
    impl_->secret = fresh;
    impl_->secret_epoch = next_secret_epoch();
    impl_->blacklist.write_all([](auto& map) { map.clear(); });
  }
  logger()->info("JWT secret rotated; all existing tokens invalidated");
  return fresh;
}

std::size_t JwtService::revoked_count() const { return impl_->blacklist.size(); }

std::optional<std::uint64_t> JwtService::revoked_expiry(std::string_view token) const {
  const auto hash = token_hash(token);
  return impl_->blacklist.read(hash, [&](const auto& map) -> std::optional<std::uint64_t> {
    auto it = map.find(hash);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace mirbex::auth
