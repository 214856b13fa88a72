#pragma once
// One-time QR login tokens: 64 lower-case hexadecimal digits, usable once,
// within five minutes of issue.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/auth/error.hpp"

namespace mirbex::auth {

inline constexpr std::int64_t kQrTokenLifetimeMs = 300000;

struct QrToken {
  std::string token;
  std::int64_t expires_at_ms = 0;
};

class QrTokenStore {
 public:
  using Clock = std::int64_t (*)();  // Unix milliseconds

  explicit QrTokenStore(Clock clock = nullptr);
  ~QrTokenStore();

  QrToken generate_with_expiry();
  // InvalidToken "Invalid QR token", "QR token already used" or "QR token expired".
  std::expected<void, AuthError> validate_and_consume(std::string_view token);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirbex::auth
