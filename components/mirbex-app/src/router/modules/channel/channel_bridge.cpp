/*
 * Joins the chat channels' bridge to the server's stores and services. start_channel_bridge fills
 * the bridge's dependencies, builds it and starts it on the two receivers, while
 * tell_interrupted_replies hands over what an earlier run left open. Both read replies through
 * stored_turn_reply and check conversations through conversations_of, so live and left-over
 * replies follow the same rules. The other helpers tell from stored rows whether a kept message
 * was answered, pick a default model and set up the outbox.
 */
#include "router/modules/channel/channel_bridge.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/sqlite_channel_outbox.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/system/provider.hpp"
#include "services/app_services.hpp"
#include "services/channel_services.hpp"
#include "services/chat_wait_clock.hpp"

namespace mirbex::app {

namespace {

// A visible assistant text row's text.
std::optional<std::string> reply_text_of(const db::MessageRow& row) {
  // Text counts only when the row's content is a JSON object with a string under "content":
  // {"content":"Hi"} gives Hi, while {"content":5} or a bare string gives none.
  if (row.type != "text" || row.position != common::MessagePosition::Left || row.hidden) return std::nullopt;
  auto content = common::json::parse(row.content);
  if (!content || !content->is_object()) return std::nullopt;
  auto it = content->find("content");
  if (it == content->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

boost::asio::awaitable<channel::bridge::StoredReplyRead> stored_turn_reply(
    std::shared_ptr<const db::IConversationRepository> repo, std::string conversation_id,
    std::string turn_key) {
  std::optional<std::string> out;
  // An empty key names no turn, so the answer is none without a read.
  if (turn_key.empty()) co_return out;
  std::expected<std::optional<std::vector<db::MessageRow>>, db::DbError> rows;
  rows = co_await repo->get_turn_reply_rows(std::move(conversation_id), std::move(turn_key));
  // A read that failed is told as one, never as nothing stored.
  if (!rows) co_return std::unexpected(rows.error().to_string());
  if (!*rows) co_return out;
  std::string text;
  // Tells an empty reply from no reply: one text row holding "" gives an empty string, while rows
  // without any usable text give none.
  bool any = false;
  for (const auto& row : **rows) {
    if (auto piece = reply_text_of(row)) {
      // Pieces are joined with nothing between them, so rows "Hel" and "lo" give "Hello".
      text += *piece;
      any = true;
    }
  }
  if (any) out = std::move(text);
  co_return out;
}

// Once the message is found the state is set to Answered, and it turns to Unanswered only after
// every later check has passed. An early return from a failed read below therefore leaves the
// message answered.
boost::asio::awaitable<channel::IntakeJournal::StoredTurn> stored_user_message(
    std::shared_ptr<const db::IConversationRepository> repo, std::string conversation_id, std::string key) {
  using StoredTurn = channel::IntakeJournal::StoredTurn;
  StoredTurn out;
  std::expected<std::optional<db::MessageRow>, db::DbError> stored;
  stored = co_await repo->get_message(conversation_id, key);
  // Unreadable: taken as answered, so nothing is answered twice.
  if (!stored) {
    out.state = StoredTurn::State::Answered;
    co_return out;
  }
  // No row under the key, or a row that is not on the user's side, leaves the default state.
  if (!*stored || (*stored)->position != common::MessagePosition::Right) co_return out;
  const db::MessageRow& row = **stored;
  out.state = StoredTurn::State::Answered;
  std::expected<common::PaginatedResult<db::MessageRow>, db::DbError> page;
  // One page of at most 50 rows, walked from the newest back. With reply, message A the loop
  // reaches A and goes on to the turn check; with reply, message B, message A it stops at B, and A
  // stays answered.
  page = co_await repo->get_messages(conversation_id, 1, 50, true);
  if (!page) co_return out;
  bool newest = false;  // no user message came after it
  for (const auto& later : page->items) {
    if (later.id == row.id) {
      newest = true;
      break;
    }
    // A user message after it: its turn ended before that one began.
    if (later.position == common::MessagePosition::Right) break;
  }
  // Followed (or further back than the newest page): answered.
  if (!newest) co_return out;
  // last_turns takes a list of ids and answers with a map, so the single id is wrapped here and
  // looked up again below. A conversation without an entry has no finished turn to show and falls
  // through to Unanswered.
  std::expected<std::map<std::string, db::LastTurn>, db::DbError> last;
  std::vector<std::string> ids(1, conversation_id);
  last = co_await repo->last_turns(std::move(ids));
  if (!last) co_return out;
  const auto turn = last->find(conversation_id);
  // The time ties the turn to this message: with the message stored at 1000, an "ok" turn that
  // ended at 900 belongs to something earlier and does not answer it, while one that ended at 1000
  // or 1200 does.
  if (turn != last->end() && turn->second.outcome == "ok" && turn->second.ended_at >= row.created_at)
    co_return out;
  out.state = StoredTurn::State::Unanswered;
  out.message_id = row.id;
  // Content that does not parse, or has no string under "content", still gives Unanswered with the
  // message id; only the text is left as it was.
  auto content = common::json::parse(row.content);
  if (content && content->is_object()) {
    const auto it = content->find("content");
    if (it != content->end() && it->is_string()) out.text = it->get<std::string>();
  }
  co_return out;
}

boost::asio::awaitable<channel::IntakeJournal::StoredTurn> session_stored_user_message(
    std::shared_ptr<const db::IChannelRepository> sessions,
    std::shared_ptr<const db::IConversationRepository> repo, std::string session_id, std::string key) {
  channel::IntakeJournal::StoredTurn found;
  std::expected<std::optional<db::AssistantSessionRow>, db::DbError> session;
  session = co_await sessions->get_session(std::move(session_id));
  // A failed session read gives the same default result as a missing session or one without a
  // conversation.
  if (!session || !*session || !(*session)->conversation_id) co_return found;
  found = co_await stored_user_message(std::move(repo), *(*session)->conversation_id, std::move(key));
  co_return found;
}

boost::asio::awaitable<std::optional<common::ProviderWithModel>> desktop_default_model(
    std::shared_ptr<const system::ProviderService> providers) {
  std::optional<common::ProviderWithModel> out;
  std::expected<std::vector<system::ModelChoice>, system::SystemError> choices;
  choices = co_await providers->model_choices();
  // A failed read counts like an empty list: no default model.
  if (!choices || choices->empty()) co_return out;
  const auto& first = choices->front();
  out = common::ProviderWithModel{first.provider_id, first.model, first.model};
  co_return out;
}

std::filesystem::path open_replies_file(const AppServices& services) {
  return services.data_dir() / "channel-open-replies.json";
}

std::filesystem::path open_replies_files_dir(const AppServices& services) {
  return services.data_dir() / "channel-open-replies-files";
}

std::shared_ptr<channel::bridge::OpenReplies> make_outbox(const AppServices& services,
                                                          std::shared_ptr<channel::ChannelManager> manager,
                                                          std::shared_ptr<common::async::TaskGroup> tasks) {
  channel::bridge::OutboxOptions options;
  options.retry_clock = chat_wait_clock();
  // A stop marks ended the replies whose turns let go of their conversation.
  if (auto state = services.runtime_state())
    options.turn_claimed = [state](const std::string& conversation_id) {
      // Asked anew at each call, so the answer follows claims taken or released after the outbox
      // was made.
      return state->is_claimed(conversation_id);
    };
  // Telling a chat needs the manager to send and the group to run in; with either missing, the
  // callback stays unset.
  if (manager && tasks) {
    options.tell = [manager = std::move(manager), tasks = std::move(tasks)](
                       const channel::bridge::OpenReply& reply, std::string text) {
      // The callback is a plain function and cannot await the send, so it spawns it and returns at
      // once.
      tasks->spawn(manager->tell_chat(reply.plugin_id, reply.chat_id, std::move(text)),
                   "channel-outbox-tell");
    };
  }
  return std::make_shared<channel::bridge::OpenReplies>(
      std::make_shared<db::SqliteChannelOutboxRepository>(services.db()), open_replies_files_dir(services),
      std::move(options));
}

namespace {

// Both arguments are taken by value because the coroutine's frame must own them across the read,
// after the calling lambda has returned.
boost::asio::awaitable<bool> conversation_in(std::shared_ptr<const db::IConversationRepository> repo,
                                             std::string conversation_id) {
  std::expected<std::optional<db::ConversationRow>, db::DbError> found;
  found = co_await repo->get(std::move(conversation_id));
  // False only when the read succeeded and found no row, so a database error does not get a held
  // reply dropped.
  co_return !found || found->has_value();
}

}  // namespace

channel::bridge::ConversationStillThere conversations_of(
    std::shared_ptr<const db::IConversationRepository> repo) {
  // Without a repository the result is an empty function, not a check that says no.
  if (!repo) return {};
  return [repo = std::move(repo)](std::string conversation_id) {
    // The repository is copied, not moved, since the check is called many times.
    return conversation_in(repo, std::move(conversation_id));
  };
}

boost::asio::awaitable<void> tell_interrupted_replies(std::shared_ptr<const AppServices> services,
                                                      std::shared_ptr<channel::ChannelSender> sender,
                                                      channel::bridge::LeftReplies left,
                                                      std::shared_ptr<channel::bridge::OpenReplies> keep,
                                                      std::shared_ptr<common::async::TaskGroup> outbox) {
  // Not a coroutine itself: the services are read at the call, and the other overload's awaitable
  // is handed back.
  return tell_interrupted_replies(
      services->conversation_repo(), std::move(sender), std::move(left), std::move(keep), std::move(outbox),
      channel::bridge::bound_users_of(services->channels() ? services->channels()->repo() : nullptr));
}

boost::asio::awaitable<void> tell_interrupted_replies(std::shared_ptr<const db::IConversationRepository> repo,
                                                      std::shared_ptr<channel::ChannelSender> sender,
                                                      channel::bridge::LeftReplies left,
                                                      std::shared_ptr<channel::bridge::OpenReplies> keep,
                                                      std::shared_ptr<common::async::TaskGroup> outbox,
                                                      channel::bridge::UserStillBound user_bound) {
  if (left.chats.empty()) co_return;
  // Captures a copy of the repository, which the plan below needs as well.
  auto stored = [repo](std::string conversation_id,
                       std::string turn_key) -> boost::asio::awaitable<channel::bridge::StoredReplyRead> {
    return stored_turn_reply(repo, std::move(conversation_id), std::move(turn_key));
  };
  channel::bridge::RetryPlan plan{.clock = chat_wait_clock(),
                                  .random = nullptr,
                                  .replies = std::move(keep),
                                  .outbox = std::move(outbox),
                                  .user_bound = std::move(user_bound),
                                  .conversation_there = conversations_of(repo)};
  co_await channel::bridge::tell_interrupted(std::move(sender), std::move(left), std::move(stored),
                                             std::move(plan));
}

// The body first runs when awaited, so the services behind the reference must live until then.
boost::asio::awaitable<channel::bridge::ChannelBridge> start_channel_bridge(
    const AppServices& services, ChannelBridgeParts parts, channel::IncomingReceiver messages,
    channel::ConfirmReceiver confirms) {
  channel::bridge::ChannelBridgeDeps deps;
  deps.sender = std::move(parts.sender);
  deps.pairing_service = std::move(parts.pairing_service);
  deps.session_manager = std::move(parts.session_manager);
  deps.settings_service = std::move(parts.settings_service);
  deps.channel_repo = std::move(parts.channel_repo);
  deps.conversation_service = services.channel_conversation_service();
  deps.task_manager = services.task_manager();
  deps.tasks = std::move(parts.tasks);
  // Chat conversations belong to the system user, whose id is fixed (the
  // deps' default): nothing to read for it.
  deps.stored_reply = [repo = services.conversation_repo()](
                          std::string conversation_id,
                          std::string turn_key) -> boost::asio::awaitable<channel::bridge::StoredReplyRead> {
    return stored_turn_reply(repo, std::move(conversation_id), std::move(turn_key));
  };
  deps.open_replies = std::move(parts.open_replies);
  deps.conversation_there = conversations_of(services.conversation_repo());
  deps.intake = std::move(parts.intake);
  deps.retry_clock = chat_wait_clock();
  auto providers = std::make_shared<const system::ProviderService>(
      std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key()),
      services.data_key());
  // The provider service is made once and shared, but the model is looked up at each call, not
  // fixed at start.
  deps.default_model = [providers]() { return desktop_default_model(providers); };
  auto bridge = channel::bridge::build_channel_bridge(std::move(deps));
  // Takes over both receivers; the started bridge then goes to the caller.
  channel::bridge::start_channel_bridge(bridge, std::move(messages), std::move(confirms));
  co_return bridge;
}

}  // namespace mirbex::app
