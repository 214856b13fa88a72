#include "router/modules/channel/channel_start.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// The plugins back first: only a running plugin can send and edit replies,
// so the messages a run before left waiting are taken up once they are.
boost::asio::awaitable<void> restore_and_tell(
    std::shared_ptr<const db::IConversationRepository> repo, std::shared_ptr<ChannelPluginRestorer> restorer,
    std::shared_ptr<channel::ChannelSender> sender, std::vector<channel::bridge::OpenReply> left,
    std::shared_ptr<channel::bridge::ChannelOrchestrator> orchestrator,
    std::vector<channel::UnifiedIncomingMessage> waiting, std::shared_ptr<channel::bridge::OpenReplies> keep,
    std::shared_ptr<common::async::TaskGroup> outbox) {
  if (restorer) co_await restore_channel_plugins(std::move(restorer), kChannelRestoreLimit);
  orchestrator->take_up(std::move(waiting));
  co_await tell_interrupted_replies(std::move(repo), std::move(sender), std::move(left), std::move(keep),
                                    std::move(outbox));
}

}  // namespace

boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_components(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirmations, std::shared_ptr<ChannelPluginRestorer> restorer) {
  // What a run before this one left mid-reply, read before any relay runs.
  auto left = parts.open_replies->take_left();
  // What a run before this one kept and never carried to a turn, read
  // before any plugin is back (so none of their new messages is among them).
  std::vector<channel::UnifiedIncomingMessage> waiting;
  if (parts.intake) {
    channel::IntakeJournal::StoredCheck stored = [sessions = parts.channel_repo,
                                                  repo = services.conversation_repo()](std::string session_id,
                                                                                       std::int64_t since_ms,
                                                                                       std::string text) {
      return session_stored_user_message(sessions, repo, std::move(session_id), since_ms, std::move(text));
    };
    channel::ChannelResult<std::vector<channel::UnifiedIncomingMessage>> kept;
    kept = co_await parts.intake->waiting(std::move(stored));
    if (kept) {
      waiting = std::move(*kept);
    } else {
      routes_logger()->error("startup: waiting chat messages could not be read error={}",
                             kept.error().display());
    }
  }
  auto sender = parts.sender;
  auto tasks = parts.tasks;
  auto open_replies = parts.open_replies;
  auto bridge = co_await start_channel_bridge(services, std::move(parts), std::move(messages),
                                              std::move(confirmations));
  routes_logger()->info("startup: chat conversation bridge started");
  if (restorer || !left.empty() || !waiting.empty()) {
    const bool restoring = restorer != nullptr;
    tasks->spawn(restore_and_tell(services.conversation_repo(), std::move(restorer), std::move(sender),
                                  std::move(left), bridge.orchestrator, std::move(waiting),
                                  std::move(open_replies), tasks),
                 "channel-restore");
    if (restoring) routes_logger()->info("startup: channel plugin restore scheduled");
  }
  co_return bridge;
}

}  // namespace mirbex::app
