/*
 * Limits how often a client may call, by counting attempts per key in fixed time windows. The
 * login layer checks first and counts only failed replies afterwards; the other two layers count
 * each request they admit, before it runs. Keys are client addresses or, for authenticated
 * actions, user ids. A periodic sweep removes entries whose window has ended.
 */
#include "mirbex/auth/rate_limit.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/http/reply.hpp"
#include "sharded_map.hpp"

namespace asio = boost::asio;

namespace mirbex::auth {

namespace {

struct RateLimitEntry {
  // Zero means no window yet: now() is never below 0, so the first counted attempt on a new entry
  // finds the window over and opens a real one.
  std::uint64_t window_end_ms = 0;
  std::uint32_t attempt_count = 0;
};

std::int64_t wall_clock_ms() { return common::now_ms(); }

http::Response rate_limited_reply() {
  return http::error_reply(AuthError::RateLimitExceeded().to_api_error());
}

asio::awaitable<http::Response> limit_failed_logins(std::shared_ptr<RateLimiter> limiter,
                                                    ClientAddressConfigPtr config, http::Request& request,
                                                    http::Next next) {
  const auto key = client_address(request, *config);
  // Only looks at the count. The attempt is recorded after the reply, so successful logins do not
  // use up the allowance.
  if (!limiter->check(key)) co_return rate_limited_reply();
  auto response = co_await next(request);
  // Anything outside 200 to 299 counts as a failure, redirects and server errors included.
  if (response.status < 200 || response.status > 299) limiter->record_attempt(key);
  co_return response;
}

asio::awaitable<http::Response> limit_requests(std::shared_ptr<RateLimiter> limiter, std::string key,
                                               http::Request& request, http::Next next) {
  if (!limiter->check_and_increment(key)) co_return rate_limited_reply();
  co_return co_await next(request);
}

}  // namespace

struct RateLimiter::Impl {
  std::uint64_t window_ms = 0;
  std::uint32_t max_attempts = 0;
  Clock clock = nullptr;
  detail::ShardedMap<RateLimitEntry> entries;

  // A negative clock value becomes 0. Cast to unsigned as it is, it would turn into a huge time at
  // which each window looks finished.
  std::uint64_t now() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(clock(), 0)); }
};

RateLimiter::RateLimiter(std::chrono::milliseconds window, std::uint32_t max_attempts, Clock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->window_ms = static_cast<std::uint64_t>(window.count());
  impl_->max_attempts = max_attempts;
  impl_->clock = clock ? clock : wall_clock_ms;
}

RateLimiter::~RateLimiter() = default;

std::shared_ptr<RateLimiter> RateLimiter::auth() {
  // Five failed attempts in 15 minutes when used with auth_rate_limit_layer; the sixth try is
  // refused until the window ends.
  return std::make_shared<RateLimiter>(std::chrono::seconds(900), 5);
}
std::shared_ptr<RateLimiter> RateLimiter::api() {
  return std::make_shared<RateLimiter>(std::chrono::seconds(60), 60);
}
std::shared_ptr<RateLimiter> RateLimiter::authenticated_action() {
  return std::make_shared<RateLimiter>(std::chrono::seconds(60), 20);
}

std::expected<void, AuthError> RateLimiter::check(std::string_view key) const {
  const auto now = impl_->now();
  const bool refused = impl_->entries.read(key, [&](const auto& map) {
    // Uses find rather than operator[], so asking about an unknown key adds no entry. At now ==
    // window_end_ms the window is already over, as in the other methods.
    auto it = map.find(std::string(key));
    return it != map.end() && now < it->second.window_end_ms &&
           it->second.attempt_count >= impl_->max_attempts;
  });
  if (refused) return std::unexpected(AuthError::RateLimitExceeded());
  return {};
}

std::expected<void, AuthError> RateLimiter::check_and_increment(std::string_view key) {
  const auto now = impl_->now();
  const bool allowed = impl_->entries.write(key, [&](auto& map) {
    auto& entry = map[std::string(key)];
    // The reset must come before the comparison, or a key that reached its limit would stay
    // refused for good. With a 60000 ms window, a first request at 1000 sets the end to 61000, and
    // a request at 61000 starts again from 0.
    if (now >= entry.window_end_ms) entry = {now + impl_->window_ms, 0};
    // A refused request neither raises the count nor moves the window's end, so a client that
    // keeps trying is still let in once the window is over. With a maximum of 60, the 60th request
    // passes and the 61st does not.
    if (entry.attempt_count >= impl_->max_attempts) return false;
    ++entry.attempt_count;
    return true;
  });
  if (!allowed) return std::unexpected(AuthError::RateLimitExceeded());
  return {};
}

void RateLimiter::record_attempt(std::string_view key) {
  const auto now = impl_->now();
  impl_->entries.write(key, [&](auto& map) {
    auto& entry = map[std::string(key)];
    if (now >= entry.window_end_ms) {
      // Starts at 1 because this attempt is the first of the new window. Later ones leave the end
      // where it is, and the count may go past max_attempts since nothing is refused here.
      entry = {now + impl_->window_ms, 1};
    } else {
      ++entry.attempt_count;
    }
  });
}

void RateLimiter::cleanup() {
  const auto now = impl_->now();
  // Removes only entries the other methods already treat as empty, so a sweep changes no answer.
  // Without it, each key ever counted would keep its entry.
  impl_->entries.write_all(
      [&](auto& map) { std::erase_if(map, [&](const auto& kv) { return now >= kv.second.window_end_ms; }); });
}

std::size_t RateLimiter::entry_count() const { return impl_->entries.size(); }

std::uint32_t RateLimiter::attempt_count(std::string_view key) const {
  const auto now = impl_->now();
  return impl_->entries.read(key, [&](const auto& map) -> std::uint32_t {
    auto it = map.find(std::string(key));
    return it == map.end() || now >= it->second.window_end_ms ? 0 : it->second.attempt_count;
  });
}

void RateLimiter::start_cleanup_task(std::shared_ptr<RateLimiter> limiter, std::chrono::milliseconds period,
                                     common::async::TaskGroup& tasks) {
  // The task holds a shared_ptr, so the limiter lives at least as long as its sweep.
  std::function<void()> sweep = [limiter = std::move(limiter)] { limiter->cleanup(); };
  tasks.spawn(common::async::run_periodic(period, std::move(sweep)), "rate-limit-cleanup");
}

std::string client_address(const http::Request& request, const ClientAddressConfig& config) {
  auto address =
      extract_client_ip_from_headers(request.headers, peer_address(request), config.trusted_proxies);
  // All loopback forms share one key, so a local client does not get a separate allowance for IPv4
  // and IPv6.
  return is_loopback_address(address) ? std::string(kLoopbackClient) : address;
}

bool is_loopback_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  // Text that is not an IP address is no loopback, and client_address then keeps it unchanged as
  // the key.
  if (ec) return false;
  // An IPv4 address in its IPv6-mapped form has to be unwrapped first, since the IPv6 test accepts
  // only the one native loopback address.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback();
}

http::Layer auth_rate_limit_layer(std::shared_ptr<RateLimiter> limiter, ClientAddressConfigPtr config) {
  return [limiter = std::move(limiter), config = std::move(config)](http::Request& request, http::Next next) {
    return limit_failed_logins(limiter, config, request, next);
  };
}

http::Layer api_rate_limit_layer(std::shared_ptr<RateLimiter> limiter, ClientAddressConfigPtr config) {
  return [limiter = std::move(limiter), config = std::move(config)](http::Request& request, http::Next next) {
    return limit_requests(limiter, client_address(request, *config), request, next);
  };
}

http::Layer authenticated_action_rate_limit_layer(std::shared_ptr<RateLimiter> limiter,
                                                  ClientAddressConfigPtr config) {
  return [limiter = std::move(limiter), config = std::move(config)](http::Request& request, http::Next next) {
    const auto* user = current_user(request);
    // The prefixes keep a user id from ever sharing a counter with an address. The user is known
    // only if the authentication layer ran earlier; otherwise the limit applies per address.
    std::string key = user ? "user:" + user->user_id : "ip:" + client_address(request, *config);
    return limit_requests(limiter, std::move(key), request, next);
  };
}

}  // namespace mirbex::auth
