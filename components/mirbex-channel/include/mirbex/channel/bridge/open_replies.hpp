#pragma once
// The held replies of the outbox (outbox.hpp): a reply as it is kept
// (OpenReply), and what keeps them, in memory and as rows of the store
// (OpenReplies), with what a start reads of what a run before left
// (LeftReplies). The application makes them at a start, with its options,
// and hands them to the relays and the start's tell_interrupted; the order
// and the pace they hold are the bridge's own (src/bridge/outbox_pace.hpp).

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

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/write_gate.hpp"

namespace mirbex::db {
class IChannelOutboxRepository;
}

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
  // its copy kept in the folder of the kept files (OpenReplies::keep_file;
  // empty: none), whether it is an image, and the name and caption it is
  // sent with.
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
  // The platform account that took the message it answers
  // (ChannelSender::account_of; empty: any): it goes through that account
  // only.
  std::string account_id;
  // A reply kept whole as it is sent (a command's answer: its text, buttons
  // and format, kept_message_text; empty: a turn's reply, sent from what its
  // turn stored).
  std::string message;
  bool operator==(const OpenReply&) const = default;
};

// The copies of the files left to the outbox take at most this much room
// in all; a file that does not fit is held for this run only.
inline constexpr std::uint64_t kOutboxFilesLimit = std::uint64_t{512} << 20;

class ChatPlace;
class OutboxPace;

// A chat with replies a run before left (OpenReplies::take_left). Its place
// in the chat's queue is taken at the start, so that this run's replies
// there go after them.
struct LeftChat {
  std::string plugin_id;
  std::string account_id;
  std::string chat_id;
  // The latest context its replies know (Weixin's context token, kept with
  // its newest turn): a whole reply goes with it, the older one of its own
  // turn may have expired meanwhile.
  std::string reply_context;
  std::shared_ptr<ChatPlace> place;
};

// What a run before left: its chats, in the order of their first reply;
// their replies are the rows of the store up to `until_seq` (this run's have
// higher ones).
struct LeftReplies {
  std::int64_t until_seq = 0;
  std::vector<LeftChat> chats;
};

struct OutboxOptions {
  // The copies of the kept files take at most this much room.
  std::uint64_t files_limit = kOutboxFilesLimit;
  // The waits of a write tried again (none: the steady clock).
  std::shared_ptr<common::async::Clock> retry_clock;
  // Tells the chat of a final that cannot be kept (unkept_reply_notice);
  // must not wait. None: nobody is told.
  std::function<void(const OpenReply& reply, std::string text)> tell;
  // Whether a turn holds the conversation `conversation_id` now (none: a
  // stop marks no turn ended). A stop marks ended every reply noted in this
  // run whose conversation no turn holds any more: its turn let go, so the
  // next start sends its stored reply whole, however far its relay got.
  std::function<bool(const std::string& conversation_id)> turn_claimed;
};

class OpenReplies {
 public:
  // `files_dir`: the folder of the kept files (made when one is kept).
  OpenReplies(std::shared_ptr<const db::IChannelOutboxRepository> store, std::filesystem::path files_dir,
              OutboxOptions options = {});
  ~OpenReplies();

  // A reply and its key.
  struct Held {
    std::uint64_t key = 0;
    OpenReply reply;
  };

  // Replies noted from now on (open) wait until take_left has read what the
  // store holds: their keys come after its rows, their places after its
  // chats'. Called before the start's take_left runs in the background.
  void expect_start();
  // What the store holds from an earlier run: the chats that hold replies,
  // in the order of their first, each with its place taken (LeftReplies);
  // their replies are read as they are sent (left_window). `legacy_file`,
  // the record an older version kept of them (a JSON list), is taken into
  // the store first and removed. A kept file no reply names is removed; a
  // link or anything but a folder in the kept files' place is moved aside
  // ("<name>.refused-<n>"), told in the log, never followed. Once, at the
  // start. A store whose last key, chats or files cannot be read is read
  // again under the store's retry policy (each failure logged) until it
  // answers, or until a stop (nothing for this run then: the next start
  // reads them).
  boost::asio::awaitable<LeftReplies> take_left(std::filesystem::path legacy_file = {});
  // At most `limit` replies a run before left in `chat`, after key `after`
  // (0: from its first), in their order; they stay open here (and in the
  // store) until each is closed. A reply whose kept file is gone is dropped.
  // A store that cannot be read is tried again (until a stop: none then).
  boost::asio::awaitable<std::vector<Held>> left_window(const LeftChat& chat, std::int64_t after,
                                                        std::int64_t until_seq, std::uint32_t limit);
  // Waits until take_left has run (at once without expect_start).
  boost::asio::awaitable<void> until_started();
  // A chat of take_left's is over; after the last, the memory the replies
  // took is given back.
  boost::asio::awaitable<void> left_chat_done();
  // Whether no reply is held in memory and no chat of take_left's is left
  // to send (what the store holds for this run is over).
  bool drained() const;
  // A copy of the file at `path` (a regular file, not reached through a
  // link) in the folder of the kept files (0700; the copy 0600), for a
  // reply left to the outbox (OpenReply::file): it is removed when the
  // reply is closed. None when it cannot be kept (it does not fit in the
  // room left, it cannot be read): logged.
  boost::asio::awaitable<std::optional<std::string>> keep_file(std::string path);
  const std::filesystem::path& files_dir() const { return files_dir_; }
  boost::asio::awaitable<std::uint64_t> open(OpenReply reply);
  // The key of the reply left_window read that equals `reply` and was not
  // adopted yet; a reply not found is noted (open).
  boost::asio::awaitable<std::uint64_t> adopt(OpenReply reply);
  // The reply's turn ended and its text is stored: a start after a stop
  // sends the stored reply whole, not told interrupted. Written at once
  // (one try; else with the next write, a stop's among them).
  boost::asio::awaitable<void> note_ended(std::uint64_t key);
  boost::asio::awaitable<void> close(std::uint64_t key);
  // Several closed together: one write.
  boost::asio::awaitable<void> close_all(std::vector<std::uint64_t> keys);
  // Closes `key` now in memory; its row goes with the next write, so that
  // the cross-offs of replies delivered together share one commit. The
  // caller has the next reply of its chat wait for it (written) before that
  // one is tried: a crash then sends again at most the one reply each chat
  // had in flight. False (nothing done) for a reply with a kept file, which
  // goes once no row names it (close).
  bool close_later(std::uint64_t key);
  // Waits kCrossOffGather for others to share the write (at once when a stop
  // began: the stop's own write carries it), then until every change of
  // `key` so far is written: the last cross-off of a chat's drain
  // (close_later), whose chat's place it holds meanwhile.
  boost::asio::awaitable<void> written_gathered(std::uint64_t key);
  // Waits until every change of `key` so far is written (at once when it
  // is): tried again under the store's policy until it lands or a stop.
  boost::asio::awaitable<void> written(std::uint64_t key);
  // The reply's final is left to the outbox (kept across a restart).
  boost::asio::awaitable<void> mark_undelivered(std::uint64_t key);
  // The placeholder a reply noted before it was posted got.
  boost::asio::awaitable<void> set_message_id(std::uint64_t key, std::string message_id);
  // The reply's final went out as a new message; its placeholder's note is
  // still to be made (kept across a restart).
  boost::asio::awaitable<void> mark_moved(std::uint64_t key);
  std::vector<OpenReply> now() const;
  // An end under way, from a reply's final edit (or an outbox's send) until
  // it is over; the hold ends with the value.
  boost::asio::awaitable<common::async::WriteGate::SharedHold> hold_end();
  // Set once a stop began: no new try begins after it.
  bool stopping() const { return stopping_->is_set(); }
  const std::shared_ptr<common::async::Event>& stop_signal() const { return stopping_; }
  // Begins the stop (stopping), waits at most `limit` for the ends under
  // way (false when the time ran out), marks ended the replies whose turns
  // let go (OutboxOptions::turn_claimed), then writes what is not written
  // yet, all in one grouped write (tried again within what is left of
  // `limit`; what could not be written is logged); ends that begin
  // meanwhile wait until it returns.
  boost::asio::awaitable<bool> let_ends_finish(std::chrono::steady_clock::duration limit);
  // Ends under way right now (for tests).
  std::size_t ends_under_way() const { return ends_.shared_holders(); }
  // The outbox's pace, shared by every relay and start that hands it
  // replies through these.
  OutboxPace& pace() { return *pace_; }

 private:
  // How a flush treats a failed write.
  struct FlushUntil {
    bool once = false;                                              // one try
    std::optional<std::chrono::steady_clock::time_point> deadline;  // tried again until then
  };
  // Writes every change so far (the latest state of each changed reply, a
  // closed one deleted) until change `wanted` landed; false when it did not
  // (as `until` allows).
  boost::asio::awaitable<bool> flush(std::uint64_t wanted, FlushUntil until);
  // One more change of `key` to write; its number.
  std::uint64_t changed(std::uint64_t key);  // mutex_ held
  // Applies `apply` to the open reply `key` and writes it when it changed
  // something.
  boost::asio::awaitable<void> change(std::uint64_t key, const std::function<bool(OpenReply&)>& apply);
  // Tells the chats of the held finals among `keys` that they cannot be
  // kept (once a chat until a write lands).
  void tell_unkept(const std::vector<std::uint64_t>& keys, const std::string& reason);
  // Marks ended the replies of `watched_` whose turns let go; how many.
  std::size_t mark_let_go();  // mutex_ held

  // Whether the folder of the kept files is a folder of its own (or not
  // there yet): a link or anything else in its place is moved aside (false
  // when it cannot be).
  bool files_dir_is_own() const;
  // Removes the kept files none of `kept` names.
  void sweep_files(const std::vector<std::string>& kept) const;
  // The record of an older version, read (empty: none, or unreadable).
  std::vector<OpenReply> read_legacy(const std::filesystem::path& file) const;
  // take_left's reads, before the start is let go.
  boost::asio::awaitable<LeftReplies> read_left(std::filesystem::path legacy_file);
  // Gives back to the system the memory freed since the last time, once
  // many replies were held together and none is now.
  boost::asio::awaitable<void> give_back_memory();
  // The copy of keep_file, made now.
  std::expected<std::string, std::string> copy_in(const std::string& path);

  std::shared_ptr<const db::IChannelOutboxRepository> store_;
  std::filesystem::path files_dir_;
  OutboxOptions options_;
  // Held while a copy is made (the room is counted under it).
  std::mutex files_mutex_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, OpenReply> open_;  // guarded by mutex_
  std::uint64_t next_ = 0;                   // the last key given; guarded by mutex_
  std::set<std::uint64_t> left_;             // read by left_window, not adopted yet; guarded by mutex_
  std::size_t left_chats_ = 0;               // take_left's chats not over yet; guarded by mutex_
  std::size_t peak_open_ = 0;  // the most held at once since the memory was given back; guarded by mutex_
  // Set once take_left has run (none: open() waits for nothing).
  std::shared_ptr<common::async::Event> started_;
  // Noted in this run with a turn still running (open), for the stop's
  // check of the turns that let go; guarded by mutex_.
  std::set<std::uint64_t> watched_;
  std::map<std::uint64_t, std::uint64_t> dirty_;  // key: its last change not written; guarded by mutex_
  std::uint64_t changes_ = 0;                     // guarded by mutex_
  std::uint64_t written_ = 0;                     // every change up to it is written; guarded by mutex_
  bool writing_ = false;                          // a flush writes now; guarded by mutex_
  bool last_failed_ = false;                      // the last write failed; guarded by mutex_
  std::shared_ptr<common::async::Event> written_event_;  // set when the write now under way ends
  std::set<std::string> told_;  // chats told their final cannot be kept; guarded by mutex_
  common::async::WriteGate ends_;
  std::shared_ptr<common::async::Event> stopping_ = std::make_shared<common::async::Event>();
  std::unique_ptr<OutboxPace> pace_;
};

}  // namespace mirbex::channel::bridge
