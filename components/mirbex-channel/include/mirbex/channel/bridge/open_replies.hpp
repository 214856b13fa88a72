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
//   co_await tell_interrupted(sender, std::move(left), stored_turn_reply,
//                             RetryPlan{.keep = replies, .outbox = tasks});  // outbox.hpp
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
// What a start reads stays in the file (and in `now()`) until each reply is
// over: delivered, given up or dropped (closed). Every change rewrites the
// file whole (replaced atomically, 0600) on the blocking pool. A write that
// fails (a full disk) is tried again under the store's retry policy until it
// lands, and the change that asked for it waits for it (a reply is crossed
// off before the next one of its chat is tried); only the noting of a new
// reply goes on after one failed try (the next write carries it). A stop
// writes what is not written yet (bounded), and logs what it could not.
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
#include <set>
#include <string>
#include <vector>

#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/keyed_signal.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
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

struct ChatQueues;

// A held reply's place in the queue of its chat: reached once every place
// taken before it in that chat was left; left when the value goes.
class ChatPlace {
 public:
  ChatPlace(std::shared_ptr<ChatQueues> queues, std::string chat, std::shared_ptr<common::async::Event> turn);
  ~ChatPlace();
  ChatPlace(const ChatPlace&) = delete;
  ChatPlace& operator=(const ChatPlace&) = delete;
  // Waits until the place is reached: true when it had to wait for others.
  boost::asio::awaitable<bool> reached();

 private:
  std::shared_ptr<ChatQueues> queues_;
  std::string chat_;
  std::shared_ptr<common::async::Event> turn_;
};

// The outbox's word that a platform answers again, its pace, and the order
// of each chat's held replies.
class OutboxPace {
 public:
  explicit OutboxPace(std::chrono::milliseconds step = kOutboxPaceStep);
  // The signal set the next time a reply to `plugin_id` is delivered.
  std::shared_ptr<common::async::Event> next_answer(const std::string& plugin_id);
  // A reply to `plugin_id` was delivered: the holders of its signal are
  // woken (a fresh signal is handed out after).
  void answered(const std::string& plugin_id);
  // Waits for the caller's turn on `clock`: one turn every step, in the
  // order they were asked for; at once when none is under way.
  boost::asio::awaitable<void> take_turn(std::shared_ptr<common::async::Clock> clock);
  // A place after every place taken so far in the queue of the held
  // replies to chat `chat_id` of `plugin_id` (outbox.hpp).
  std::shared_ptr<ChatPlace> queue_in_chat(const std::string& plugin_id, const std::string& chat_id);

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<ChatQueues> chats_;
  std::mutex mutex_;
  common::async::KeyedSignal answers_;
  std::optional<std::chrono::steady_clock::time_point> next_free_;  // guarded by mutex_
};

class OpenReplies {
 public:
  // `retry_clock`: the waits of a write tried again (none: the steady clock).
  explicit OpenReplies(std::filesystem::path file, std::uint64_t files_limit = kOutboxFilesLimit,
                       std::shared_ptr<common::async::Clock> retry_clock = nullptr)
      : file_(std::move(file)), files_limit_(files_limit), retry_clock_(std::move(retry_clock)) {}

  // What the file holds from an earlier run, in the order the replies were
  // noted (their turns' order); they stay open here (and in the file) until
  // each is closed. A reply whose kept file is gone is dropped, and a kept
  // file no reply names is removed. A folder in the file's place, and a link or anything but a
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
  // The key of the reply take_left read that equals `reply` and was not
  // adopted yet; a reply not found is noted (open).
  boost::asio::awaitable<std::uint64_t> adopt(OpenReply reply);
  // The reply's turn ended: its final is still to be delivered. Kept with
  // the next write (a stop writes it): a start after a stop sends the stored
  // reply whole, not told interrupted.
  void note_ended(std::uint64_t key);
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
  // out), then writes what is not written yet (tried again within what is
  // left of `limit`; what could not be written is logged); ends that begin
  // meanwhile wait until it returns.
  boost::asio::awaitable<bool> let_ends_finish(std::chrono::steady_clock::duration limit);
  // Ends under way right now (for tests).
  std::size_t ends_under_way() const { return ends_.shared_holders(); }
  // The outbox's pace, shared by every relay and start that hands it
  // replies through these.
  OutboxPace& pace() { return pace_; }

 private:
  // Writes what is open now (the latest state wins: the snapshot is taken
  // under the write lock), unless a write of change `wanted` (or later)
  // landed already (0: always); the error when it failed.
  std::optional<std::string> write_now(std::uint64_t wanted = 0);
  // Writes until what is open now landed, tried again under the store's
  // retry policy.
  boost::asio::awaitable<void> persist();
  // What is not written yet, tried again under the store's retry policy
  // until `deadline`; what could not be written is logged.
  boost::asio::awaitable<void> write_before_stop(std::chrono::steady_clock::time_point deadline);
  // One more change to write; its number.
  std::uint64_t changed();  // mutex_ held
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
  std::shared_ptr<common::async::Clock> retry_clock_;
  std::map<std::uint64_t, OpenReply> open_;  // guarded by mutex_
  std::uint64_t next_ = 0;                   // guarded by mutex_
  std::set<std::uint64_t> left_;             // read by take_left, not adopted yet; guarded by mutex_
  std::uint64_t changes_ = 0;                // guarded by mutex_
  std::uint64_t written_ = 0;                // the last change written; guarded by mutex_
  std::mutex write_mutex_;
  common::async::WriteGate ends_;
  OutboxPace pace_;
};

}  // namespace mirbex::channel::bridge
