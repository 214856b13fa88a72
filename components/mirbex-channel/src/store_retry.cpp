#include "mirbex/channel/store_retry.hpp"

#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::channel {

boost::asio::awaitable<bool> retry_store(StoreRetry& retry, const StoreAttempt& attempt, StoreWaits waits) {
  bool wait = waits.first_waits;
  for (;;) {
    if (wait) {
      const auto delay = retry.next();
      if (waits.deadline && retry.clock()->now() + delay > *waits.deadline) co_return false;
      if (waits.told) waits.told(delay);
      if (waits.stop) {
        bool slept = false;
        slept = co_await common::async::sleep_or_stop(retry.clock(), delay, waits.stop);
        if (!slept) co_return false;
      } else {
        co_await retry.clock()->sleep(delay);
      }
    }
    StoreTry tried = StoreTry::Over;
    tried = co_await attempt();
    if (tried == StoreTry::Done) co_return true;
    if (tried == StoreTry::Over) co_return false;
    wait = true;
  }
}

}  // namespace mirbex::channel
