/*
 * Restores the channel plugins within a time limit and treats failure as a degraded start: both a
 * failed and an overlong restore end in one warning, not in an error for the caller. The restore
 * races a timer, and the first to finish decides the outcome.
 */
#include "router/plugin_restore.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "log.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace mirbex::app {

namespace {

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> restore_channel_plugins(std::shared_ptr<ChannelPluginRestorer> manager,
                                              std::chrono::steady_clock::duration limit) {
  // Whichever ends first cancels the other.
  auto outcome = co_await (manager->restore_plugins() || wait_for(limit));
  std::string error;
  // The index follows the order of the operands: 0 is the restore, 1 the timer.
  if (outcome.index() == 0) {
    auto& restored = std::get<0>(outcome);
    if (restored) co_return;
    error = std::move(restored.error());
  } else {
    // Whole milliseconds are logged, so a limit of 2 s reads as 2000.
    error = fmt::format("the restore did not finish within {} ms; stopped",
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  routes_logger()->warn(
      "failed to restore channel plugins code=BOOTSTRAP_DEGRADED_CHANNEL_RESTORE "
      "stage=channel.restore error={}",
      error);
}

}  // namespace mirbex::app
