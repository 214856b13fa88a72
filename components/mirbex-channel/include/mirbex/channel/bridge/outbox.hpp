#pragma once
// The outbox: the finals and notes a run could not deliver, and the replies
// a run before left (tell_interrupted), sent once the platform takes them.
//
//   // at a start, once the plugins are back (returns once all are handed)
//   co_await tell_interrupted(sender, replies->take_left(), stored_turn_reply,
//                             RetryPlan{.keep = replies, .outbox = tasks});
//   // a relay whose final the platform refused past its retries
//   tasks->spawn(deliver_undelivered(sender, replies, std::move(item), plan), "channel-outbox");
//
// - Each held reply stays in the open replies' file until it was delivered,
//   given up or dropped: a stop or a crash at any moment leaves it for the
//   next start.
// - The held replies of one chat go in the order their turns ran: each
//   takes its place in its chat's queue when it is handed over (places are
//   taken in the caller's order, synchronously), and is tried only once the
//   ones before it are over. Chats, and platforms, go side by side: a
//   platform that is down holds only its own replies.
// - A reply is crossed off the file (the write tried again under the store's
//   retry policy until it lands) before the next one of its chat is tried:
//   a kill between a send and its crossing off repeats at most that one
//   reply in each chat.
// - Once a platform answers again, the replies held for it go paced
//   (OutboxPace), not all at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/bridge/open_replies.hpp"

namespace mirbex::channel::bridge {

// The edit of an interrupted reply: what the conversation stored of it (none:
// nothing) formatted for the platform, then the notice, with the final
// buttons.
UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform);

// The final of a reply left undelivered, from what the conversation stored
// of it.
UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform);

// The message that sends a reply's kept file (OpenReply::file).
UnifiedOutgoingMessage kept_file_message(const OpenReply& reply);

// The edit that turns a placeholder into kMovedReplyText; its empty row of
// buttons ends the message as a final edit does (a card or a stream still
// in progress is closed).
UnifiedOutgoingMessage moved_reply_note();

// How the start's marks and the outbox try again, and where the replies of
// a start are kept until they are over (`keep`) and delivered (`outbox`).
struct RetryPlan {
  std::shared_ptr<common::async::Clock> clock;  // none: the steady clock
  std::function<double()> random;               // jitter; none: a random source
  std::shared_ptr<OpenReplies> keep;
  std::shared_ptr<common::async::TaskGroup> outbox;
  // Asked before each delivery of a reply whose user is known (none: every
  // user counts as bound).
  UserStillBound user_bound;
};

// Edits each reply once, or sends it as a new message when it has no
// placeholder: the interrupted notice (after what its own turn stored, read
// by the reply's turn_key), the stored reply of its own turn whole for one
// left undelivered, or the placeholder's note for one whose final went out
// as a new message. A reply left undelivered whose turn stored nothing (or
// whose turn is not known) gets the interrupted notice, never another
// turn's text. A reply whose user's binding was revoked is dropped.
//
// With the plan's `keep` and `outbox`: every reply is handed to the outbox
// as it is (it returns once all are): each is kept in `keep` (the entry
// take_left left there, or noted anew) until it is over, tried at once
// (at its turn of the pace, after the ones before it in its chat) and then
// as the outbox tries. Without them, each is tried in turn as DeliveryRetry
// says (the relays' policy), and what still fails is logged and given up.
boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender,
                                              std::vector<OpenReply> left, StoredTurnReply stored_reply,
                                              RetryPlan plan = {});

// How long the outbox tries a final the relay could not deliver, and the
// waits between its tries (the first one short: an outage often ends soon).
inline constexpr std::chrono::hours kUndeliveredKeep{24};
inline constexpr common::async::BackoffPolicy kUndeliveredBackoff{.first = std::chrono::seconds(5),
                                                                  .factor = 2.0,
                                                                  .step = std::chrono::milliseconds(0),
                                                                  .cap = std::chrono::minutes(5),
                                                                  .jitter = std::chrono::seconds(5)};

struct UndeliveredReply {
  std::uint64_t key = 0;  // in `replies`
  OpenReply reply;
  UnifiedOutgoingMessage message;
  // The text as written, for a platform that cannot read the formatted one.
  std::optional<std::string> plain;
  // The placeholder's note (moved_reply_note): only ever an edit, never a
  // new message.
  bool note_only = false;
  // Its place among the held replies of its chat (none: deliver_undelivered
  // takes one when it is called, given `replies`).
  std::shared_ptr<ChatPlace> place;
  // Tried at once (at its turn of the pace) instead of after the first
  // wait: a reply the start hands over, not yet tried in this run.
  bool try_now = false;
  // What the log says once it was delivered, and once it was given up
  // (none: as of a final the outbox held).
  const char* delivered_line = nullptr;
  const char* given_up_line = nullptr;
};

// The outbox's delivery of one final (or placeholder's note): once the
// replies before it in its chat are over, tried after each wait until the
// platform takes it (the placeholder edited, else a new message), a failure
// that can never pass, or kUndeliveredKeep; then crossed off (`replies`
// none: nothing to cross off). A reply that waited for others of its chat is
// tried at once (at its turn of the pace). A wait ends early when the
// sender's next_return signal for the plugin is set (a new login, the
// platform answering again), or when another reply to the plugin was
// delivered (`replies`' pace): the reply is tried at its turn of the pace,
// and the waits after that begin short again. A delivery tells the pace.
//
// The reply's place in its chat is taken when this is called (not when the
// task runs): call it in the order of the turns.
boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender,
                                                 std::shared_ptr<OpenReplies> replies, UndeliveredReply item,
                                                 RetryPlan plan = {});

}  // namespace mirbex::channel::bridge
