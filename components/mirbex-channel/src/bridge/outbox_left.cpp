// The replies a run before left: read from the store chat by chat at a
// start (tell_interrupted), each sent as its own turn stored it (whole, or
// told interrupted, or the placeholder's note), a turn's stored reply read
// again while it fails.
#include <spdlog/spdlog.h>

#include <map>
#include <utility>

#include "bridge/log.hpp"
#include "bridge/outbox_held.hpp"
#include "bridge/outbox_messages.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

boost::asio::awaitable<StoredReplyRead> read_stored_reply(const StoredTurnReply& stored_reply,
                                                          std::string conversation_id, std::string turn_key,
                                                          std::shared_ptr<common::async::Clock> clock,
                                                          std::shared_ptr<common::async::Event> stop) {
  StoreRetry retry(std::move(clock));
  StoredReplyRead read;
  const StoreAttempt attempt = [&]() -> boost::asio::awaitable<StoreTry> {
    std::string conversation = conversation_id;
    std::string turn = turn_key;
    read = co_await stored_reply(std::move(conversation), std::move(turn));
    co_return read ? StoreTry::Done : StoreTry::Again;
  };
  const StoreWaits waits{.stop = stop, .told = [&](std::chrono::milliseconds delay) {
                           log_event(*stream_relay_logger(), spdlog::level::err,
                                     "stored chat reply unreadable, tried again",
                                     {{"conversation_id", conversation_id},
                                      {"turn_key", turn_key},
                                      {"error", read.error()},
                                      {"attempt", retry.failures()},
                                      {"wait_ms", delay.count()}});
                         }};
  bool done = false;
  done = co_await retry_store(retry, attempt, waits);
  if (done && retry.failures() > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "stored chat reply read again",
              {{"conversation_id", conversation_id}, {"attempts", retry.failures() + 1}});
  }
  if (!done && read) read = std::unexpected(std::string("stopped before it was read"));
  co_return read;
}

namespace {

// What the start's log says of a reply left by the last run.
struct LeftLines {
  const char* done;
  const char* failed;
};
LeftLines left_lines(const OpenReply& reply, bool whole) {
  if (!reply.message.empty()) return {"held chat answer delivered", "held chat answer not delivered"};
  if (!reply.file.empty()) return {"held chat file delivered", "held chat file not delivered"};
  if (reply.moved) return {"placeholder note made", "placeholder note not made"};
  if (whole) return {"undelivered chat reply delivered", "undelivered chat reply not delivered"};
  return {"interrupted chat reply marked", "interrupted chat reply not marked"};
}

// What a start sends for a reply a run before left.
struct LeftSend {
  UnifiedOutgoingMessage message;
  LeftLines lines;
};

// What the start sends for `reply` (none: nothing is to be said), read from
// its own turn's stored rows; `stopped` when a stop came before they could
// be read (the reply is left for the next start as it is).
boost::asio::awaitable<std::optional<LeftSend>> left_send(const OpenReply& reply, PluginType platform,
                                                          const StoredTurnReply& stored_reply,
                                                          const RetryPlan& plan, bool& stopped) {
  std::optional<LeftSend> out;
  stopped = false;
  // A message kept whole is sent as it was.
  if (!reply.message.empty()) {
    if (auto kept = kept_message_of(reply.message)) {
      out = LeftSend{.message = std::move(*kept), .lines = left_lines(reply, true)};
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "held chat answer unreadable, dropped",
                {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}});
    }
    co_return out;
  }
  // A file of a whole reply is sent from its copy, as it was.
  const bool file_send = !reply.file.empty();
  // Only the reply's own turn's text: one whose turn is not known gets
  // none (the newest stored reply may be another turn's).
  std::optional<std::string> stored;
  if (!file_send && stored_reply && !reply.conversation_id.empty() && !reply.turn_key.empty() &&
      !reply.moved) {
    // A read that fails is read again: never taken for nothing stored (the
    // whole reply would go as the bare notice).
    std::shared_ptr<common::async::Event> stop;
    if (plan.replies) stop = plan.replies->stop_signal();
    StoredReplyRead read;
    read = co_await read_stored_reply(stored_reply, reply.conversation_id, reply.turn_key, plan.clock,
                                      std::move(stop));
    if (!read) {
      stopped = true;
      co_return out;
    }
    stored = std::move(*read);
  }
  const bool nothing_stored = !stored || common::is_blank(*stored);
  // With nothing in the chat to mend and nothing stored, there is nothing
  // to say, unless the turn ended and its final never went out: the chat
  // is told its reply was interrupted.
  if (!file_send && reply.message_id.empty() && (reply.moved || (nothing_stored && !reply.undelivered)))
    co_return out;
  // A turn that ended (its final undelivered) is sent whole, not told
  // interrupted; one whose final went out as a new message only has its
  // placeholder's note to make.
  const bool whole = reply.undelivered && !nothing_stored;
  out = LeftSend{.message = file_send     ? kept_file_message(reply)
                            : reply.moved ? moved_reply_note()
                            : whole       ? undelivered_reply(*stored, platform)
                                          : interrupted_reply(stored, platform),
                 .lines = left_lines(reply, whole)};
  co_return out;
}

// Crosses off the reply `key` of `replies` (none, or key 0: nothing to
// cross off).
boost::asio::awaitable<void> cross_off(const std::shared_ptr<OpenReplies>& replies, std::uint64_t key) {
  if (replies && key != 0) co_await replies->close(key);
}

// One reply a run before left, handed to the outbox in its chat's turn (the
// chat's place reached): tried until it is over. False when a stop came
// first (it, and what is after it in its chat, stays for the next start).
boost::asio::awaitable<bool> send_left_one(std::shared_ptr<ChannelSender> sender, OpenReply reply,
                                           std::uint64_t key, std::uint64_t after_key,
                                           const StoredTurnReply& stored_reply, RetryPlan plan) {
  if (plan.replies->stopping()) co_return false;
  const auto platform = plugin_type_from_str(reply.plugin_id);
  if (!platform || !co_await still_bound(plan, reply)) {
    co_await cross_off(plan.replies, key);
    co_return true;
  }
  std::optional<LeftSend> send;
  bool stopped = false;
  send = co_await left_send(reply, *platform, stored_reply, plan, stopped);
  if (stopped) co_return false;
  if (!send) {
    co_await cross_off(plan.replies, key);
    co_return true;
  }
  const bool note_only = reply.moved;
  UndeliveredReply item{.key = key,
                        .reply = std::move(reply),
                        .message = std::move(send->message),
                        .plain = std::nullopt,
                        .note_only = note_only,
                        .place = nullptr,
                        .try_now = true,
                        .after_key = after_key,
                        .cross_off_later = true,
                        .delivered_line = send->lines.done,
                        .given_up_line = send->lines.failed};
  send.reset();
  auto replies = plan.replies;
  co_await deliver_undelivered(std::move(sender), std::move(item), std::move(plan));
  co_return !replies->stopping();
}

// The replies a run before left in one chat, read from the store a window
// at a time (kLeftWindow rows) and sent one after another, once the chat's
// place is reached; the place is left when the last is over.
boost::asio::awaitable<void> send_left_chat(std::shared_ptr<ChannelSender> sender, LeftChat chat,
                                            std::int64_t until_seq, StoredTurnReply stored_reply,
                                            RetryPlan plan) {
  (void)co_await chat.place->reached();
  auto replies = plan.replies;
  std::int64_t after = 0;
  bool stopped = false;
  while (!stopped) {
    std::vector<OpenReplies::Held> window;
    window = co_await replies->left_window(chat, after, until_seq, kLeftWindow);
    if (window.empty()) break;
    for (auto& held : window) {
      const auto before = static_cast<std::uint64_t>(after);
      after = static_cast<std::int64_t>(held.key);
      if (!held.reply.reply_context.empty() && !chat.reply_context.empty())
        held.reply.reply_context = chat.reply_context;
      bool going = false;
      going = co_await send_left_one(sender, std::move(held.reply), held.key, before, stored_reply, plan);
      if (!going) {
        stopped = true;
        break;
      }
    }
  }
  if (stopped) {
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies left for the next start",
              {{"plugin_id", chat.plugin_id}, {"chat_id", chat.chat_id}});
  } else if (after != 0) {
    // The last one crossed off before the chat's place goes (this run's
    // replies there go after it), in a write shared with the chats that end
    // meanwhile.
    co_await replies->written_gathered(static_cast<std::uint64_t>(after));
  }
  chat.place.reset();
  co_await replies->left_chat_done();
}

// The replies of one chat handed over as they are (tell_interrupted of a
// list), sent one after another once the chat's place is reached.
boost::asio::awaitable<void> send_listed_chat(std::shared_ptr<ChannelSender> sender,
                                              std::shared_ptr<ChatPlace> place,
                                              std::vector<OpenReplies::Held> listed,
                                              StoredTurnReply stored_reply, RetryPlan plan) {
  (void)co_await place->reached();
  std::uint64_t before = 0;
  bool stopped = false;
  for (auto& held : listed) {
    bool going = false;
    going = co_await send_left_one(sender, std::move(held.reply), held.key, before, stored_reply, plan);
    before = held.key;
    if (!going) {
      stopped = true;
      break;
    }
  }
  if (!stopped && before != 0) co_await plan.replies->written_gathered(before);
}

}  // namespace

boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender, LeftReplies left,
                                              StoredTurnReply stored_reply, RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  if (!plan.replies || !plan.outbox) co_return;
  // The chats (and platforms) side by side, each chat's replies in their
  // turns' order: a chat whose platform refuses them holds no other chat's.
  for (auto& chat : left.chats) {
    plan.outbox->spawn(send_left_chat(sender, std::move(chat), left.until_seq, stored_reply, plan),
                       "channel-outbox");
  }
}

boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender,
                                              std::vector<OpenReply> left, StoredTurnReply stored_reply,
                                              RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  if (!plan.replies || !plan.outbox) co_return;
  // A whole reply goes with the latest context its chat's held replies know
  // (the sender's latest, kept with its newest turn): the older one of its
  // own turn may have expired meanwhile.
  std::map<std::string, std::string> latest;
  for (const auto& reply : left) {
    if (!reply.reply_context.empty())
      latest[reply.plugin_id + "\n" + reply.account_id + "\n" + reply.chat_id] = reply.reply_context;
  }
  // Each chat's in their turns' order, the chats in the order of their first.
  std::vector<std::pair<std::shared_ptr<ChatPlace>, std::vector<OpenReplies::Held>>> chats;
  std::map<std::string, std::size_t> index;
  for (auto& reply : left) {
    std::uint64_t key = 0;
    key = co_await plan.replies->adopt(reply);
    const std::string chat = reply.plugin_id + "\n" + reply.account_id + "\n" + reply.chat_id;
    if (!reply.reply_context.empty()) reply.reply_context = latest[chat];
    auto [at, added] = index.try_emplace(chat, chats.size());
    if (added) {
      auto place = plan.replies->pace().queue_in_chat(reply.plugin_id, reply.account_id, reply.chat_id);
      chats.emplace_back(std::move(place), std::vector<OpenReplies::Held>{});
    }
    chats[at->second].second.push_back(OpenReplies::Held{key, std::move(reply)});
  }
  for (auto& [place, listed] : chats) {
    plan.outbox->spawn(send_listed_chat(sender, std::move(place), std::move(listed), stored_reply, plan),
                       "channel-outbox");
  }
}

}  // namespace mirbex::channel::bridge
