#pragma once
// The restore of the stored chat plugins at start-up, run as a detached task
// so that serving never waits for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace mirbex::app {

// What restores the chat plugins stored as enabled (the chat channel
// manager). Per-plugin failures are its own; the error is the text of a
// failure to read the stored plugins.
class ChannelPluginRestorer {
 public:
  virtual ~ChannelPluginRestorer() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> restore_plugins() = 0;
};

// A plugin that never finishes connecting must not keep the restore (and the
// plugins after it) hanging for the life of the process.
inline constexpr std::chrono::seconds kChannelRestoreLimit{120};

// Runs `manager->restore_plugins()` for at most `limit`. A failure, or the
// limit running out (the restore is then cancelled), is logged as a degraded
// start: WARN "failed to restore channel plugins" with code
// BOOTSTRAP_DEGRADED_CHANNEL_RESTORE, stage "channel.restore" and the error.
boost::asio::awaitable<void> restore_channel_plugins(std::shared_ptr<ChannelPluginRestorer> manager,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace mirbex::app
