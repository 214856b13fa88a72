/*
 * Issues QR login tokens that can be used once within kQrTokenLifetimeMs. generate_with_expiry
 * stores the creation time under a random token, and validate_and_consume later checks and marks
 * that entry. The entries live only in memory, so a restart forgets them.
 */
#include "mirbex/auth/qr_token.hpp"

#include "mirbex/common/timestamp.hpp"
#include "random.hpp"
#include "sharded_map.hpp"

namespace mirbex::auth {

namespace {

struct QrTokenEntry {
  std::int64_t created_at_ms = 0;
  bool used = false;
};

std::int64_t qr_clock_ms() { return common::now_ms(); }

}  // namespace

struct QrTokenStore::Impl {
  Clock clock = nullptr;
  detail::ShardedMap<QrTokenEntry> tokens;
};

QrTokenStore::QrTokenStore(Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? clock : qr_clock_ms;
}

QrTokenStore::~QrTokenStore() = default;

QrToken QrTokenStore::generate_with_expiry() {
  auto token = detail::random_hex(32);
  const auto now = impl_->clock();
  impl_->tokens.write(token, [&](auto& map) { map[token] = QrTokenEntry{now, false}; });
  return {std::move(token), now + kQrTokenLifetimeMs};
}

std::expected<void, AuthError> QrTokenStore::validate_and_consume(std::string_view token) {
  // Finding, checking and marking share one write() call, so that two requests with the same token
  // cannot both see it unused.
  return impl_->tokens.write(token, [&](auto& map) -> std::expected<void, AuthError> {
    auto it = map.find(std::string(token));
    if (it == map.end()) return std::unexpected(AuthError::InvalidToken("Invalid QR token"));
    if (it->second.used) return std::unexpected(AuthError::InvalidToken("QR token already used"));
    std::int64_t age = 0;
    // A difference that does not fit counts as expired. An age exactly equal to the lifetime is
    // still accepted.
    if (__builtin_sub_overflow(impl_->clock(), it->second.created_at_ms, &age)) age = INT64_MAX;
    if (age > kQrTokenLifetimeMs) return std::unexpected(AuthError::InvalidToken("QR token expired"));
    // The entry stays in the map, so a second try is told "already used" rather than "invalid".
    it->second.used = true;
    return {};
  });
}

std::size_t QrTokenStore::size() const { return impl_->tokens.size(); }

}  // namespace mirbex::auth
