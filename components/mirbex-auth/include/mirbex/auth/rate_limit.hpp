#pragma once
// Per-client attempt counters over fixed windows, and the three route layers
// that apply them (429 "RATE_LIMITED" before the handler runs).
//
// Keys are per client address (the peer, or the forwarded address behind a
// trusted proxy), never one key for every client; the signed-in action layer
// counts per user ("user:<id>") and falls back to "ip:<address>". Every
// loopback address (127.0.0.0/8, ::1, and their IPv4-mapped forms) is one
// client, "loopback": a local process can pick any of them as its source, so
// counting them apart would give it millions of allowances.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/auth/error.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::auth {

class RateLimiter {
 public:
  using Clock = std::int64_t (*)();  // Unix milliseconds

  RateLimiter(std::chrono::milliseconds window, std::uint32_t max_attempts, Clock clock = nullptr);
  ~RateLimiter();

  static std::shared_ptr<RateLimiter> auth();                  // 5 per 900 s
  static std::shared_ptr<RateLimiter> api();                   // 60 per 60 s
  static std::shared_ptr<RateLimiter> authenticated_action();  // 20 per 60 s

  // Refuses when the key's running window has used up its attempts.
  std::expected<void, AuthError> check(std::string_view key) const;
  // As check, and counts the attempt when allowed.
  std::expected<void, AuthError> check_and_increment(std::string_view key);
  void record_attempt(std::string_view key);
  // Drops the entries whose window has ended.
  void cleanup();
  std::size_t entry_count() const;
  // The attempts counted in the key's window (0 when none runs).
  std::uint32_t attempt_count(std::string_view key) const;

  // Runs cleanup every `period` (the first at once) as a task of `tasks`,
  // until the group shuts down; the task holds a share of the limiter.
  static void start_cleanup_task(std::shared_ptr<RateLimiter> limiter, std::chrono::milliseconds period,
                                 common::async::TaskGroup& tasks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the client address of a request comes from.
struct ClientAddressConfig {
  std::vector<std::string> trusted_proxies;
};
using ClientAddressConfigPtr = std::shared_ptr<const ClientAddressConfig>;

inline constexpr std::string_view kLoopbackClient = "loopback";

// The limiters' key for the request's client: its address, or
// kLoopbackClient for any loopback address.
std::string client_address(const http::Request& request, const ClientAddressConfig& config);
// True for an address text in 127.0.0.0/8, "::1", or an IPv4-mapped
// loopback address ("::ffff:127.0.0.2").
bool is_loopback_address(std::string_view text);

// Failed logins: checked before, counted after a reply outside 200..299.
http::Layer auth_rate_limit_layer(std::shared_ptr<RateLimiter> limiter, ClientAddressConfigPtr config);
// Every request of a client address.
http::Layer api_rate_limit_layer(std::shared_ptr<RateLimiter> limiter, ClientAddressConfigPtr config);
// Every request of a signed-in user, or of an address without one.
http::Layer authenticated_action_rate_limit_layer(std::shared_ptr<RateLimiter> limiter,
                                                  ClientAddressConfigPtr config);

}  // namespace mirbex::auth
