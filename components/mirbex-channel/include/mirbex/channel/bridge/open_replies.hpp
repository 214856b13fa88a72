#pragma once
// The chat replies being streamed now, kept in a small private file of the
// data folder so that a run that ends mid-reply (a restart, a crash, a kill)
// leaves them behind: the next run edits each of them once to say the reply
// was interrupted, instead of leaving half a reply in the chat that looks
// whole.
//
//   OpenReplies replies(data_dir / "channel-open-replies.json");
//   auto left = replies.take_left();          // once, before any relay runs
//   auto key = co_await replies.open(reply);   // chat, placeholder, turn's key
//   ...                                         // the reply streams
//   auto end = co_await replies.hold_end();      // its final edit begins
//   co_await replies.close(key);               // its final edit was made
//   co_await tell_interrupted(sender, std::move(left), stored_turn_reply);
//
// A reply with nothing to edit (a platform that sends the whole reply at the
// end, or a placeholder that could not be posted) is open too, without a
// message id, from before its turn can end until its final went out: the
// next run sends it the stored reply once, as a new message.
//
// A reply whose final the platform did not take within the relay's retries
// (an outage longer than they last), or refused for the bot's credentials
// (Weixin's expired login), stays open, marked undelivered: the outbox
// (deliver_undelivered) sends it as soon as the platform takes it again (a
// new login done), trying for a day; a restart in between finds it in the
// file and sends the stored reply, whole, instead of telling it interrupted.
// A whole reply keeps the message it answers and that message's context, so
// it is sent in answer to it whenever it goes out. An image or file of such
// a reply left to the outbox is kept too, as a private copy in a folder
// beside the file (bounded in all by kOutboxFilesLimit), removed once it was
// sent or given up: a restart meanwhile sends it from the copy, once.
//
// Every change rewrites the file whole (replaced atomically, 0600) on the
// blocking pool; a failure to write is logged and changes nothing else.
//
// A graceful stop lets the replies that are ending finish first: each relay
// holds an end from its final edit until its reply is closed, and the stop
// waits for the ends under way (bounded) before the relays are cancelled, so
// that a reply that arrived whole is never told interrupted at the next
// start. A reply still streaming when the stop comes stays open.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/keyed_signal.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/write_gate.hpp"

namespace mirbex::channel::bridge {

struct OpenReply {
  std::string plugin_id;  // the platform's name, as the relays send under it
  std::string chat_id;
  std::string message_id;  // the reply's placeholder; empty: it has none
  std::string conversation_id;
  // The turn ended and its final is still to be delivered (the outbox's).
  bool undelivered = false;
  // A whole reply's: the message it answers and the context the platform
  // gave with it (Weixin's context token), which a reply sent later (by the
  // outbox, or at the next start) still carries. Empty: none.
  std::string reply_to;
  std::string reply_context;
  // Its final went out as a new message and the placeholder still has to
  // say so (moved_reply_note): the outbox, or the next start, edits it.
  bool moved = false;
  // A file of a whole reply (Weixin's images and files) left to the outbox:
  // its copy kept beside the file (OpenReplies::keep_file; empty: none),
  // whether it is an image, and the name and caption it is sent with.
  std::string file;
  bool image = false;
  std::string file_name;
  std::string caption;
  // The id of the stored message its turn answers (AgentTurn::message_id),
  // by which the turn's own stored reply is found (stored_turn_reply).
  // Empty: not known (a reply noted by an older run, a scheduled job's):
  // no stored text is ever sent for it, only the interrupted notice.
  std::string turn_key;
  // The authorised chat user the reply is for (empty: not known): a final
  // still waiting when that user's binding is revoked is dropped.
  std::string user_id;
  bool operator==(const OpenReply&) const = default;
};

// What the conversation `conversation_id` stored as the reply to the
// message of id `turn_key` (the text rows of that turn, oldest first);
// none when it stored none (or cannot be read).
using StoredTurnReply = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string conversation_id, std::string turn_key)>;
// Whether the authorised chat user `user_id` is still bound (a failure to
// read counts as bound: nothing is dropped on a guess).
using UserStillBound = std::function<boost::asio::awaitable<bool>(std::string user_id)>;

// At most this many are kept (and read back); the oldest go first.
inline constexpr std::size_t kOpenRepliesCap = 4096;
// The copies of the files left to the outbox take at most this much room
// in all; a file that does not fit is held for this run only.
inline constexpr std::uint64_t kOutboxFilesLimit = std::uint64_t{512} << 20;
// What the placeholder of a reply whose final went out as a new message
// becomes.
inline constexpr std::string_view kMovedReplyText = "⬇️ The reply is in the next message.";
inline constexpr std::string_view kInterruptedText =
    "⚠️ This reply was interrupted: the server stopped before it was complete. What the agent wrote is "
    "kept in the conversation.";

// How far apart the outbox's tries go once a platform answers again: every
// final it holds for that platform is tried at once instead of after its own
// back-off, one every kOutboxPaceStep (600 held finals take 3 s), so that a
// platform just back is not flooded.
inline constexpr std::chrono::milliseconds kOutboxPaceStep{5};

// The outbox's word that a platform answers again, and its pace.
class OutboxPace {
 public:
  explicit OutboxPace(std::chrono::milliseconds step = kOutboxPaceStep) : step_(step) {}
  // The signal set the next time a reply to `plugin_id` is delivered.
  std::shared_ptr<common::async::Event> next_answer(const std::string& plugin_id);
  // A reply to `plugin_id` was delivered: the holders of its signal are
  // woken (a fresh signal is handed out after).
  void answered(const std::string& plugin_id);
  // Waits for the caller's turn on `clock`: one turn every step, in the
  // order they were asked for; at once when none is under way.
  boost::asio::awaitable<void> take_turn(std::shared_ptr<common::async::Clock> clock);

 private:
  std::chrono::milliseconds step_;
  std::mutex mutex_;
  common::async::KeyedSignal answers_;
  std::optional<std::chrono::steady_clock::time_point> next_free_;  // guarded by mutex_
};

class OpenReplies {
 public:
  explicit OpenReplies(std::filesystem::path file, std::uint64_t files_limit = kOutboxFilesLimit)
      : file_(std::move(file)), files_limit_(files_limit) {}

  // What the file holds from an earlier run; the file is emptied. A reply
  // whose kept file is gone is dropped, and a kept file no reply names is
  // removed. A folder in the file's place, and a link or anything but a
  // folder in the kept files' place, is moved aside ("<name>.refused-<n>"),
  // told in the log, never followed. Blocking (start-up, before any relay
  // runs).
  std::vector<OpenReply> take_left();
  // A copy of the file at `path` (a regular file, not reached through a
  // link) in the folder beside the file ("<file's stem>-files", 0700; the
  // copy 0600), for a reply left to the outbox (OpenReply::file): it is
  // removed when the reply is closed. None when it cannot be kept (it does
  // not fit in the room left, it cannot be read): logged.
  boost::asio::awaitable<std::optional<std::string>> keep_file(std::string path);
  // The folder of the kept files.
  std::filesystem::path files_dir() const;
  boost::asio::awaitable<std::uint64_t> open(OpenReply reply);
  boost::asio::awaitable<void> close(std::uint64_t key);
  // The reply's final is left to the outbox (kept across a restart).
  boost::asio::awaitable<void> mark_undelivered(std::uint64_t key);
  // The placeholder a reply noted before it was posted got.
  boost::asio::awaitable<void> set_message_id(std::uint64_t key, std::string message_id);
  // The reply's final went out as a new message; its placeholder's note is
  // still to be made (kept across a restart).
  boost::asio::awaitable<void> mark_moved(std::uint64_t key);
  std::vector<OpenReply> now() const;
  // An end under way, from a reply's final edit until it is closed; the
  // hold ends with the value.
  boost::asio::awaitable<common::async::WriteGate::SharedHold> hold_end();
  // Waits at most `limit` for the ends under way (false when the time ran
  // out); ends that begin meanwhile wait until it returns.
  boost::asio::awaitable<bool> let_ends_finish(std::chrono::steady_clock::duration limit);
  // Ends under way right now (for tests).
  std::size_t ends_under_way() const { return ends_.shared_holders(); }
  // The outbox's pace, shared by every relay and start that hands it
  // replies through these.
  OutboxPace& pace() { return pace_; }

 private:
  // Writes what is open now (the latest state wins: the snapshot is taken
  // under the write lock).
  void write_now();
  // Applies `apply` to the open reply `key` and writes the file when it
  // changed something (true).
  boost::asio::awaitable<void> change(std::uint64_t key, const std::function<bool(OpenReply&)>& apply);

  // Whether the folder of the kept files is a folder of its own (or not
  // there yet): a link or anything else in its place is moved aside (false
  // when it cannot be).
  bool files_dir_is_own() const;
  // Removes the kept files none of `left` names (a run that ended between
  // a copy and its note, or between a close and its file's removal).
  void sweep_files(const std::vector<OpenReply>& left) const;
  // The copy of keep_file, made now.
  std::expected<std::string, std::string> copy_in(const std::string& path);

  std::filesystem::path file_;
  std::uint64_t files_limit_;
  // Held while a copy is made (the room is counted under it).
  std::mutex files_mutex_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, OpenReply> open_;  // guarded by mutex_
  std::uint64_t next_ = 0;                   // guarded by mutex_
  std::mutex write_mutex_;
  common::async::WriteGate ends_;
  OutboxPace pace_;
};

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

// How the start's marks and the outbox try again, and where a start's reply
// still refused when its retries end goes on: kept in `keep` again (for the
// start after) and delivered by the outbox in `outbox` (none: it is logged
// and given up).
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
// turn's text. A reply whose user's binding was revoked is dropped. A
// transient failure is tried again as DeliveryRetry says (the relays'
// policy); one still refused then goes to the plan's outbox, what fails for
// good is logged.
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
};

// The outbox's delivery of one final (or placeholder's note): tried after
// each wait until the platform takes it (the placeholder edited, else a new
// message), a failure that can never pass, or kUndeliveredKeep; then
// crossed off (`replies` none: nothing to cross off). A wait ends early when
// the sender's next_return signal for the plugin is set (a new login, the
// platform answering again), or when another reply to the plugin was
// delivered (`replies`' pace): the reply is tried at its turn of the pace,
// and the waits after that begin short again. A delivery tells the pace.
boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender,
                                                 std::shared_ptr<OpenReplies> replies, UndeliveredReply item,
                                                 RetryPlan plan = {});

}  // namespace mirbex::channel::bridge
