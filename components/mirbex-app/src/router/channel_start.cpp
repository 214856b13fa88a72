/*
 * Starts the chat side of the server as tasks in the caller's group and returns without waiting
 * for them. With the bridge's parts, the two queues go to the conversation bridge; without them,
 * each goes to a task that empties it. A further task restores the plugins and then reports the
 * replies that an earlier run left unfinished.
 */
#include "router/channel_start.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "router/channel/channel_bridge.hpp"
#include "router/plugin_restore.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// Runs until recv yields no value, which ends the loop and the task.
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

// The parameters are taken by value because the task outlives the call that spawned it; the shared
// pointer keeps the services alive while start_channel_bridge works on a plain reference to them.
boost::asio::awaitable<void> run_bridge_start(std::shared_ptr<const AppServices> services,
                                              ChannelBridgeParts parts, channel::IncomingReceiver messages,
                                              channel::ConfirmReceiver confirmations) {
  auto bridge = co_await start_channel_bridge(*services, std::move(parts), std::move(messages),
                                              std::move(confirmations));
  (void)bridge;
  routes_logger()->info("startup: chat conversation bridge started");
}

// The plugins back first: only a running plugin can edit its replies.
boost::asio::awaitable<void> restore_and_tell(std::shared_ptr<const AppServices> services,
                                              std::shared_ptr<ChannelPluginRestorer> restorer,
                                              std::shared_ptr<channel::ChannelSender> sender,
                                              std::vector<channel::bridge::OpenReply> left) {
  if (restorer) co_await restore_channel_plugins(std::move(restorer), kChannelRestoreLimit);
  co_await tell_interrupted_replies(std::move(services), std::move(sender), std::move(left));
}

}  // namespace

void start_channel_components(std::shared_ptr<const AppServices> services, common::async::TaskGroup& tasks,
                              ChannelOrchestratorComponents components) {
  // Both stay empty without a bridge, so the restore task then has no replies to report.
  std::vector<channel::bridge::OpenReply> left;
  std::shared_ptr<channel::ChannelSender> sender;
  if (components.bridge) {
    // What a run before this one left mid-reply, read before any relay runs.
    auto open = components.bridge->open_replies;
    if (!open) {
      open = std::make_shared<channel::bridge::OpenReplies>(open_replies_file(*services));
      // Stored back before the parts are moved, so that the bridge works on the same object whose
      // leftovers are taken here.
      components.bridge->open_replies = open;
    }
    left = open->take_left();
    // Copied before the spawn below moves the bridge's parts away.
    sender = components.bridge->sender;
    tasks.spawn(run_bridge_start(services, std::move(*components.bridge), std::move(components.messages),
                                 std::move(components.confirmations)),
                "channel-bridge-start");
  } else {
    tasks.spawn(drain_chat_messages(std::move(components.messages)), "channel-messages");
    tasks.spawn(drain_confirmations(std::move(components.confirmations)), "channel-confirmations");
  }
  // Either reason is enough: with no restorer but one reply left over, the task still runs and
  // skips straight to the report.
  if (components.restorer || !left.empty()) {
    // Noted now, since the spawn moves the restorer out and a test afterwards would find it null.
    const bool restoring = components.restorer != nullptr;
    tasks.spawn(restore_and_tell(std::move(services), std::move(components.restorer), std::move(sender),
                                 std::move(left)),
                "channel-restore");
    // Logged for a restore only, not when the task merely reports interrupted replies.
    if (restoring) routes_logger()->info("startup: channel plugin restore scheduled");
  }
}

}  // namespace mirbex::app
