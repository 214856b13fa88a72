#include "plugins/stop_clock.hpp"

#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::channel::plugins {

boost::asio::awaitable<void> StopClock::sleep(std::chrono::steady_clock::duration delay) {
  (void)co_await common::async::sleep_or_stop(inner_, delay, stop_);
}

}  // namespace mirbex::channel::plugins
