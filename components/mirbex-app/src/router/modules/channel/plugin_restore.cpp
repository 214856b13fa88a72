/*
 * Runs one plugin restore under a time limit and turns a returned error or a timeout into a single
 * warning, so the awaiting caller goes on to its next step either way.
 */
#include "router/modules/channel/plugin_restore.hpp"

#include <fmt/format.h>

#include <optional>

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

asio::awaitable<void> restore_channel_plugins(std::shared_ptr<ChannelPluginRestorer> manager,
                                              std::chrono::steady_clock::duration limit) {
  // A restore that runs over the limit is cancelled.
  auto restoring = manager->restore_plugins();
  std::optional<std::expected<void, std::string>> outcome;
  outcome = co_await common::async::result_within(nullptr, limit, std::move(restoring));
  std::string error;
  // An empty outcome means the limit ran out; a filled one can still hold the restore's own error.
  if (outcome) {
    auto& restored = *outcome;
    if (restored) co_return;
    error = std::move(restored.error());
  } else {
    // The limit is printed in milliseconds: kChannelRestoreLimit, 120 s, reads as 120000 ms.
    error = fmt::format("the restore did not finish within {} ms; stopped",
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  routes_logger()->warn(
      "failed to restore channel plugins code=BOOTSTRAP_DEGRADED_CHANNEL_RESTORE "
      "stage=channel.restore error={}",
      error);
}

}  // namespace mirbex::app
