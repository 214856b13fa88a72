/*
 * Asks the scanner to end through its event, waits for it up to the limit, and logs any ending
 * other than a normal completion.
 */
#include "services/idle_scanner_stop.hpp"

#include <optional>
#include <string_view>

#include "log.hpp"

namespace mirbex::app {

boost::asio::awaitable<void> stop_idle_scanner(std::shared_ptr<common::async::Event> shutdown,
                                               common::async::TaskHandle scanner,
                                               std::chrono::milliseconds limit) {
  shutdown->set();
  std::optional<common::async::TaskOutcome> ended;
  ended = co_await scanner.join_for(limit);
  // An empty result means the limit ran out. The cancelled task is not awaited again, so this
  // coroutine returns without a second wait.
  if (!ended) scanner.cancel();
  if (ended && *ended == common::async::TaskOutcome::Completed) co_return;
  services_logger()->warn(
      "idle scanner join failed code=BOOTSTRAP_DEGRADED_IDLE_SCANNER stage=idle_scanner.join error={}",
      ended ? common::async::to_string(*ended) : std::string_view("still running after the stop limit"));
}

}  // namespace mirbex::app
