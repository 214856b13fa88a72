/*
 * Picks a path for each request by a check that does not wait: with both writes saved, or for the
 * health check, the next handler's awaitable is returned as it is. Otherwise a coroutine waits for
 * the writes and then either calls the handler or answers 503. The layer's closure and the held
 * requests share one pair of writes.
 */
#include "services/start_keys_layer.hpp"

#include <string>
#include <utility>

#include "mirbex/api_types/response.hpp"
#include "mirbex/http/reply.hpp"

namespace mirbex::app {

namespace {

using common::async::DurableWrite;

struct StartKeys {
  std::shared_ptr<DurableWrite> data_key;
  std::shared_ptr<DurableWrite> secret;
};

// Waits for both writes; the first failure's text, or nothing.
boost::asio::awaitable<std::optional<std::string>> keys_failure(std::shared_ptr<StartKeys> keys) {
  // The writes are awaited in turn, so a failed data key is reported without waiting for the
  // secret, and its text wins when both fail.
  auto key = co_await keys->data_key->wait();
  if (!key) co_return key.error();
  auto secret = co_await keys->secret->wait();
  if (!secret) co_return secret.error();
  co_return std::nullopt;
}

bool both_done(const StartKeys& keys) {
  auto key = keys.data_key->outcome();
  auto secret = keys.secret->outcome();
  // An empty outcome is a write still pending and a set one may hold an error; both count as not
  // done, so requests after a failure also reach the 503.
  return key && *key && secret && *secret;
}

bool passes(const StartKeys& keys, const http::Request& request) {
  const bool health = request.method == http::Method::Get && request.path == "/health";
  return health || both_done(keys);
}

boost::asio::awaitable<http::Response> hold_until_saved(std::shared_ptr<StartKeys> keys,
                                                        http::Request& request, http::Next next) {
  if (!both_done(*keys)) {
    auto failure = co_await keys_failure(keys);
    if (failure)
      co_return http::error_response_reply(
          503, api_types::ErrorResponse::new_with_details(*failure, "START_KEYS_NOT_SAVED"));
  }
  co_return co_await next(request);
}

}  // namespace

http::Layer start_keys_layer(std::shared_ptr<DurableWrite> data_key_saved,
                             std::shared_ptr<DurableWrite> secret_saved) {
  auto keys = std::make_shared<StartKeys>(StartKeys{std::move(data_key_saved), std::move(secret_saved)});
  // A request that need not wait goes straight on: no step of its own.
  return [keys](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Response> {
    if (passes(*keys, request)) return next(request);
    return hold_until_saved(keys, request, next);
  };
}

}  // namespace mirbex::app
