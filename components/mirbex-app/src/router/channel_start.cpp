#include "router/channel_start.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "router/plugin_restore.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

boost::asio::awaitable<void> drain_chat_messages(channel::IncomingReceiver messages) {
  while (auto message = co_await messages.recv()) {
    routes_logger()->debug(
        "chat message dropped: no conversation bridge platform={} chat_id={} message_id={}",
        channel::to_string(message->platform), message->chat_id, message->id);
  }
}

boost::asio::awaitable<void> drain_confirmations(channel::ConfirmReceiver confirmations) {
  while (auto answer = co_await confirmations.recv()) {
    routes_logger()->debug("tool confirmation dropped: no conversation bridge call_id={}", answer->first);
  }
}

boost::asio::awaitable<void> run_bridge_start(std::shared_ptr<const AppServices> services,
                                              ChannelBridgeParts parts, channel::IncomingReceiver messages,
                                              channel::ConfirmReceiver confirmations) {
  auto bridge = co_await start_channel_bridge(*services, std::move(parts), std::move(messages),
                                              std::move(confirmations));
  (void)bridge;
  routes_logger()->info("startup: chat conversation bridge started");
}

}  // namespace

void start_channel_components(std::shared_ptr<const AppServices> services, common::async::TaskGroup& tasks,
                              ChannelOrchestratorComponents components) {
  if (components.bridge) {
    tasks.spawn(run_bridge_start(std::move(services), std::move(*components.bridge),
                                 std::move(components.messages), std::move(components.confirmations)),
                "channel-bridge-start");
  } else {
    tasks.spawn(drain_chat_messages(std::move(components.messages)), "channel-messages");
    tasks.spawn(drain_confirmations(std::move(components.confirmations)), "channel-confirmations");
  }
  if (components.restorer) {
    tasks.spawn(restore_channel_plugins(std::move(components.restorer), kChannelRestoreLimit),
                "channel-restore");
    routes_logger()->info("startup: channel plugin restore scheduled");
  }
}

}  // namespace mirbex::app
