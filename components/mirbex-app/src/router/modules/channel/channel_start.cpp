#include "router/modules/channel/channel_start.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// What a start reads of the waiting messages: its first page (read before
// any plugin is back), and where the rest is.
struct WaitingStart {
  std::shared_ptr<channel::IntakeJournal> intake;
  channel::IntakeJournal::StoredCheck stored;
  std::vector<channel::UnifiedIncomingMessage> first;
  channel::IntakeJournal::WaitingCursor rest;
};

// What a run before left mid-reply is known first (which chats hold
// replies: this run's go after them there), then the plugins come back:
// only a running plugin can send and edit replies, so the messages a run
// before left waiting are taken up once they are, a page at a time as the
// lanes take them into turns.
boost::asio::awaitable<void> restore_and_tell(
    std::shared_ptr<const db::IConversationRepository> repo, std::shared_ptr<ChannelPluginRestorer> restorer,
    std::shared_ptr<channel::ChannelSender> sender, std::filesystem::path legacy_file,
    std::shared_ptr<channel::bridge::ChannelOrchestrator> orchestrator, WaitingStart waiting,
    std::shared_ptr<channel::bridge::OpenReplies> keep, std::shared_ptr<common::async::TaskGroup> outbox,
    channel::bridge::UserStillBound user_bound) {
  channel::bridge::LeftReplies left;
  left = co_await keep->take_left(std::move(legacy_file));
  if (restorer) co_await restore_channel_plugins(std::move(restorer), kChannelRestoreLimit);
  orchestrator->take_up(std::move(waiting.first));
  co_await tell_interrupted_replies(std::move(repo), std::move(sender), std::move(left), std::move(keep),
                                    std::move(outbox), std::move(user_bound));
  if (waiting.rest.done) co_return;
  co_await channel::bridge::ChannelOrchestrator::take_up_rest(
      std::move(orchestrator), std::move(waiting.intake), std::move(waiting.rest), std::move(waiting.stored));
}

// The first page of what waits, and the bound of the rest: the rows kept
// before this start.
boost::asio::awaitable<channel::ChannelResult<WaitingStart>> read_first_page(
    std::shared_ptr<channel::IntakeJournal> intake, channel::IntakeJournal::StoredCheck stored) {
  WaitingStart out;
  channel::ChannelResult<std::int64_t> last;
  last = co_await intake->last_seq();
  if (!last) co_return std::unexpected(std::move(last.error()));
  channel::IntakeJournal::WaitingCursor cursor;
  cursor.until_seq = *last;
  cursor.done = *last == 0;
  if (!cursor.done) {
    channel::ChannelResult<channel::IntakeJournal::WaitingPage> page;
    page = co_await intake->waiting_page(std::move(cursor), channel::bridge::kTakeUpPageRows, stored);
    if (!page) co_return std::unexpected(std::move(page.error()));
    out.first = std::move(page->messages);
    cursor = std::move(page->next);
  }
  out.intake = std::move(intake);
  out.stored = std::move(stored);
  out.rest = std::move(cursor);
  co_return out;
}

}  // namespace

boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_components(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirmations, std::shared_ptr<ChannelPluginRestorer> restorer) {
  // What a run before this one left mid-reply is read in the background,
  // before any reply of this run is noted (those wait for it): the first
  // answer does not wait for it.
  parts.open_replies->expect_start();
  // What a run before this one kept and never carried to a turn, read
  // before any plugin is back (so none of their new messages is among them).
  WaitingStart waiting;
  waiting.rest.done = true;
  if (parts.intake) {
    channel::IntakeJournal::StoredCheck stored = [sessions = parts.channel_repo,
                                                  repo = services.conversation_repo()](std::string session_id,
                                                                                       std::string key) {
      return session_stored_user_message(sessions, repo, std::move(session_id), std::move(key));
    };
    channel::ChannelResult<WaitingStart> kept;
    kept = co_await read_first_page(parts.intake, std::move(stored));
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
  auto user_bound = channel::bridge::bound_users_of(parts.channel_repo);
  auto bridge = co_await start_channel_bridge(services, std::move(parts), std::move(messages),
                                              std::move(confirmations));
  routes_logger()->info("startup: chat conversation bridge started");
  const bool restoring = restorer != nullptr;
  tasks->spawn(restore_and_tell(services.conversation_repo(), std::move(restorer), std::move(sender),
                                open_replies_file(services), bridge.orchestrator, std::move(waiting),
                                std::move(open_replies), tasks, std::move(user_bound)),
               "channel-restore");
  if (restoring) routes_logger()->info("startup: channel plugin restore scheduled");
  co_return bridge;
}

}  // namespace mirbex::app
