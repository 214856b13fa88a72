#pragma once
// The outbox: every chat reply the bridge holds, kept as rows of the store
// (`channel_outbox`), and what sends them.
//
//   OpenReplies replies(store, data_dir / "channel-open-replies-files");
//   replies.expect_start();                     // replies noted from now on wait for take_left
//   auto left = co_await replies.take_left(data_dir / "channel-open-replies.json");  // once, at the start
//   auto key = co_await replies.open(reply);   // chat, placeholder, turn's key
//   ...                                         // the reply streams
//   auto end = co_await replies.hold_end();      // its final edit begins
//   co_await replies.close(key);               // its final edit was made
//   // at a start, once the plugins are back (returns once every chat is handed)
//   co_await tell_interrupted(sender, std::move(left), stored_turn_reply,
//                             RetryPlan{.replies = replies, .outbox = tasks});
//   // a relay whose final the platform refused (the bridge's own: outbox_held.hpp)
//   tasks->spawn(deliver_undelivered(sender, std::move(item), RetryPlan{.replies = replies}),
//                "channel-outbox");
//
// What is held:
// - A reply being streamed, from before its placeholder is posted until its
//   final was made: a run that ends mid-reply (a restart, a crash, a kill)
//   leaves it, and the next run edits it once to say it was interrupted
//   (or, when its turn had ended and its text is stored, sends that text
//   whole), instead of leaving half a reply in the chat that looks whole.
// - A final the platform did not take within the relay's retries (an
//   outage longer than they last), or refused for the bot's credentials
//   (Weixin's expired login), marked undelivered: it is sent as soon as the
//   platform takes it again, tried for a day; a restart in between sends
//   the stored reply, whole. A whole reply keeps the message it answers,
//   its context and the account that took that message, so it goes in
//   answer to it, through that account, whenever it goes out. An image or
//   file of such a reply is kept too, as a private copy in the folder of
//   the kept files (bounded in all by kOutboxFilesLimit), removed once it
//   was sent or given up.
//
// How it is kept:
// - One row a reply, written when it is held, that row alone rewritten when
//   it changes, deleted when the reply is delivered, given up or dropped
//   (several crossed off together: one transaction). A drain (the start's,
//   and the held finals woken at a platform's return while the server runs)
//   crosses a delivered reply off in memory and lets the write wait
//   kCrossOffGather (the chat's next reply waits for it before its try; with
//   none behind it, the chat's place goes after it), so that the cross-offs
//   of the replies delivered meanwhile in every chat share one commit; a
//   crash sends again at most what was delivered in the last gather, one
//   reply a chat, however far each chat's next try is. Nothing is
//   dropped by a count: the disk bounds the outbox.
// - A start reads only which chats hold replies; each chat's are read from
//   the store as they are sent, kLeftWindow at a time, so that what the
//   outbox holds costs the start nothing before its first answer and the
//   memory of a few replies a chat. Once they are all over, the memory they
//   took is given back to the system.
// - Writes go through one loop (flush): whatever changed is written in one
//   grouped commit; a write that fails (a full disk) is tried again under
//   the store's retry policy until it lands, and the change that asked for
//   it waits for it (a reply is crossed off before the next one of its chat
//   is tried); only the noting of a new reply and of a turn's end go on
//   after one failed try (the next write carries them). A final that cannot
//   be kept is told in its chat, as a message that cannot be kept is. A stop
//   writes what is not written yet (bounded), and logs what it could not.
//
// How it sends:
// - The held replies of one chat go in the order their turns ran, on every
//   road: each takes its place in its chat's queue (ChatPlace) when it is
//   handed over (places are taken in the caller's order, synchronously),
//   and a relay's final takes its place before its first try, so that it
//   waits behind the finals the outbox holds for its chat. A chat reads in
//   turn order by place: a place says whether its reply lands as a new
//   message (ChatPlace::set_lands_new), and while one before it does, a
//   newer turn's placeholder waits (FinalRoad::behind_held). Chats, and
//   platforms, go side by side: a platform that is down holds only its own.
// - A relay's final refused for now goes to the outbox at its first
//   refusal, tried there on the relay's waits for its first minute, so that
//   the chat's next message is taken up; so do the bridge's own messages to
//   a chat (send_or_hold), kept whole with their buttons.
// - Any sign that a platform answers again (a reply of any chat delivered,
//   a message it delivered, a connection back at its ready state, a new
//   login) wakes every final held for it, its back-off reset; they then go
//   at the outbox's pace (OutboxPace), not all at once. One held final of
//   each plugin (its probe) is tried every kOutboxProbeWait meanwhile, so
//   that sends that work again are seen when nothing else tells.
// - A graceful stop lets the replies that are ending (a relay's final edit,
//   an outbox's send on the wire) finish first, within its limit, and no
//   new try begins once it started: what it leaves is logged as left for
//   the next start, which sends it. It marks ended every reply of the run
//   whose turn let go of its conversation, in the one write it makes.

//
// Where it lives (src/bridge/), one concern a file:
// - this header: what the server takes of the outbox beyond the held
//   replies (RetryPlan, tell_interrupted, send_or_hold, kInterruptedText);
// - mirbex-channel/include/mirbex/channel/bridge/open_replies.hpp: the held
//   replies, as the application makes them and hands them over (OpenReply,
//   OpenReplies, LeftChat, LeftReplies, OutboxOptions, kOutboxFilesLimit);
// - outbox_store.cpp: the rows of the held replies and their writes (the
//   one write loop, the cross-offs, the stop's last write);
// - outbox_start_reads.cpp: what a start reads of what a run before left
//   (take_left, left_window, the older version's record);
// - outbox_files.cpp: the kept files (keep_file, their folder, the sweep);
// - outbox_pace.cpp: the order and the pace (ChatPlace, OutboxPace);
// - outbox_waits.cpp: the waits ended early (sleep_unless_answered);
// - outbox_messages.cpp: what is sent from what a turn stored
//   (interrupted_reply, undelivered_reply, kept_file_message,
//   moved_reply_note);
// - outbox_kept_message.cpp: a message kept whole as it is stored
//   (kept_message_text, kept_message_of);
// - outbox_left.cpp: the replies a run before left (tell_interrupted,
//   read_stored_reply);
// - outbox_held.cpp: the held tries of one reply (deliver_undelivered,
//   held_in_chat);
// - outbox_send_or_hold.cpp: the bridge's own messages (send_or_hold);
// - the headers the bridge alone includes: outbox_pace.hpp, the order, the
//   pace and the wait they end (ChatPlace, OutboxPace, kOutboxPaceStep,
//   sleep_unless_answered); outbox_messages.hpp, what is sent from what a
//   turn stored and its read (kept_message_of, read_stored_reply);
//   outbox_held.hpp, the held tries (UndeliveredReply, held_in_chat,
//   deliver_undelivered, kUndeliveredKeep, kUndeliveredBackoff,
//   kOutboxProbeWait); outbox_parts.hpp, what the outbox's files share
//   among themselves (kLeftWindow, kCrossOffGather, kGiveBackAfter,
//   unkept_reply_notice).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/bridge/open_replies.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::channel::bridge {

// A read of a turn's stored reply: its text (none: the turn stored none),
// or why the read failed (never taken for "nothing stored").
using StoredReplyRead = std::expected<std::optional<std::string>, std::string>;
// What the conversation `conversation_id` stored as the reply to the
// message of id `turn_key` (the text rows of that turn, oldest first).
using StoredTurnReply =
    std::function<boost::asio::awaitable<StoredReplyRead>(std::string conversation_id, std::string turn_key)>;
// Whether the authorised chat user `user_id` is still bound (a failure to
// read counts as bound: nothing is dropped on a guess).
using UserStillBound = std::function<boost::asio::awaitable<bool>(std::string user_id)>;
// Whether the conversation `conversation_id` is still there (a failure to
// read counts as there).
using ConversationStillThere = std::function<boost::asio::awaitable<bool>(std::string conversation_id)>;

// What the placeholder of a reply whose final went out as a new message
// becomes.
inline constexpr std::string_view kMovedReplyText = "⬇️ The reply is in the next message.";
inline constexpr std::string_view kInterruptedText =
    "⚠️ This reply was interrupted: the server stopped before it was complete. What the agent wrote is "
    "kept in the conversation.";

// How the outbox tries again, the outbox's replies (`replies`: a reply is
// kept there until it is over, and crossed off then; none: nothing is
// kept), and where the replies of a start are delivered (`outbox`).
struct RetryPlan {
  std::shared_ptr<common::async::Clock> clock;  // none: the steady clock
  std::function<double()> random;               // jitter; none: a random source
  std::shared_ptr<OpenReplies> replies;
  std::shared_ptr<common::async::TaskGroup> outbox;
  // Asked before each delivery of a reply whose user is known (none: every
  // user counts as bound).
  UserStillBound user_bound;
  // Asked before each delivery of a reply whose conversation is known
  // (none: every conversation counts as there).
  ConversationStillThere conversation_there;
};

// Hands the replies a run before left to the outbox (`plan.replies` and
// `plan.outbox`; it returns once every chat is handed): each chat's are read
// from the store a window at a time (OpenReplies::left_window) once the
// chat's place is reached, and each is kept in `replies` until it is over,
// tried at once (at its turn of the pace, after the ones before it in its
// chat) and then as the outbox tries. The chats go side by side. What is sent: the
// interrupted notice as the edit of its placeholder (after what its own turn
// stored, read by the reply's turn_key), the stored reply of its own turn
// whole for one whose turn ended, or the placeholder's note for one whose
// final went out as a new message. A reply whose turn ended but stored
// nothing (or whose turn is not known) gets the interrupted notice, never
// another turn's text. A reply whose user's binding was revoked, or whose
// conversation was deleted, is dropped. A whole reply carries the latest
// context its chat's held replies know.
boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender, LeftReplies left,
                                              StoredTurnReply stored_reply, RetryPlan plan);
// The same for replies handed over as they are (each kept in `replies`: the
// entry left_window read there, or noted anew), each chat's in their order.
boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender,
                                              std::vector<OpenReply> left, StoredTurnReply stored_reply,
                                              RetryPlan plan);

// A message of the bridge's own to a chat (a command's answer, the notice
// that a message did not reach the agent): sent at once, unless the chat
// holds replies before it that land as new messages, or the platform
// refuses it for now; then it is held as a final is (a row of the store
// with the whole message, sent in the chat's order once the platform takes
// it, across a restart) in `plan.outbox`. Without `plan.replies` and
// `plan.outbox`, one try.
boost::asio::awaitable<void> send_or_hold(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                          std::string chat_id, UnifiedOutgoingMessage message,
                                          RetryPlan plan);

}  // namespace mirbex::channel::bridge
