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
//   // a relay whose final the platform refused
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
// - outbox_held.cpp: the held tries of one reply (deliver_undelivered);
// - outbox_send_or_hold.cpp: the bridge's own messages (send_or_hold);
// - outbox_parts.hpp: what those files share among themselves.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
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

// How long the last cross-off of a chat's drain (the start's, or the held
// finals woken at a platform's return) waits (on the steady clock: no retry,
// only a gathering) for others to share its write (the chats that end at the
// outbox's pace within it): a drain writes a commit for about every twenty
// chats that end, not one each; the chat's next replies wait that much
// longer.
inline constexpr std::chrono::milliseconds kCrossOffGather{100};

// How often the probe of a plugin's held finals (one of them) is tried
// while the others wait out their back-off: a platform that takes replies
// again after an outage of its sends alone is seen within this (at most a
// try every 1.5 s for each plugin while it is out).
inline constexpr std::chrono::milliseconds kOutboxProbeWait{1500};

// How long the outbox tries a final the relay could not deliver, and the
// waits between its tries (the first one short: an outage often ends soon).
inline constexpr std::chrono::hours kUndeliveredKeep{24};
inline constexpr common::async::BackoffPolicy kUndeliveredBackoff{.first = std::chrono::seconds(5),
                                                                  .factor = 2.0,
                                                                  .step = std::chrono::milliseconds(0),
                                                                  .cap = std::chrono::minutes(5),
                                                                  .jitter = std::chrono::seconds(5)};

// What the chat of a final that cannot be kept is told; `reason` in plain
// words ("the disk is full").
std::string unkept_reply_notice(std::string_view reason);

struct ChatQueues;

// A held reply's place in the queue of its chat: reached once every place
// taken before it in that chat was left; left when the value goes. It says
// how its reply lands in the chat: as a new message at the bottom (the
// default), or as the edit of a message already there (its placeholder).
class ChatPlace {
 public:
  struct Entry {
    common::async::Event turn;
    std::atomic<bool> lands_new{true};
    // Its holder writes the cross-off handed to it before its try
    // (takes_cross_off), and the one handed (0: none); guarded by the
    // queues' mutex.
    bool takes_cross_off = false;
    std::uint64_t cross_off = 0;
  };
  using Places = std::list<std::shared_ptr<Entry>>;
  // `at`: its entry in the chat's places, `entry`.
  ChatPlace(std::shared_ptr<ChatQueues> queues, std::string chat, std::shared_ptr<Entry> entry,
            Places::iterator at);
  ~ChatPlace();
  ChatPlace(const ChatPlace&) = delete;
  ChatPlace& operator=(const ChatPlace&) = delete;
  // Whether the place is reached now.
  bool is_reached() const;
  // Waits until the place is reached: true when it had to wait for others.
  boost::asio::awaitable<bool> reached();
  // Its reply lands as a new message (true), or edits one already there.
  void set_lands_new(bool lands_new) { entry_->lands_new = lands_new; }
  // Whether a place before this one in its chat lands as a new message.
  bool new_message_before() const;
  // The cross-offs of a chat's held replies delivered one after another
  // (keys of the outbox's replies, crossed off in memory): the holder of
  // this place writes the one handed to it before its try (taken once by
  // handed_cross_off; 0: none), so that a reply's cross-off may wait for
  // the write its chat's next reply asks for (within kCrossOffGather of its
  // reaching the place, whenever its turn comes). hand_cross_off hands `key`
  // to the place right after this one when its holder takes them; false
  // (nothing handed) when there is none or it does not.
  void takes_cross_off();
  bool hand_cross_off(std::uint64_t key);
  std::uint64_t handed_cross_off();

 private:
  std::shared_ptr<ChatQueues> queues_;
  std::string chat_;
  std::shared_ptr<Entry> entry_;
  Places::iterator at_;  // left at once, wherever it stands
};

// The outbox's word that a platform answers again, its pace, and the order
// of each chat's held replies.
class OutboxPace {
 public:
  explicit OutboxPace(std::chrono::milliseconds step = kOutboxPaceStep);
  // The signal set the next time `plugin_id` answers (answered).
  std::shared_ptr<common::async::Event> next_answer(const std::string& plugin_id);
  // `plugin_id` answers (a reply delivered): the holders of its signal are
  // woken (a fresh signal is handed out after).
  void answered(const std::string& plugin_id);
  // One reply's hold on the probe of its plugin's replies: `claim` is true
  // when the reply is the probe (it was free, or this one holds it
  // already). `leave`, or the hold's end, leaves it, and the signal of its
  // leaving is set then. Without a pace, never the probe.
  class ProbeHold {
   public:
    ProbeHold(OutboxPace* pace, std::string plugin_id) : pace_(pace), plugin_id_(std::move(plugin_id)) {}
    ~ProbeHold() { leave(); }
    ProbeHold(const ProbeHold&) = delete;
    ProbeHold& operator=(const ProbeHold&) = delete;
    bool claim();
    void leave();

   private:
    OutboxPace* pace_;
    std::string plugin_id_;
  };
  // The signal set the next time `plugin_id`'s probe is left.
  std::shared_ptr<common::async::Event> next_probe_free(const std::string& plugin_id);
  // Waits for the caller's turn on `clock`: one turn every step, in the
  // order they were asked for; at once when none is under way.
  boost::asio::awaitable<void> take_turn(std::shared_ptr<common::async::Clock> clock);
  // take_turn's turn taken now without its wait: how long until it comes.
  std::chrono::steady_clock::duration reserve_turn(common::async::Clock& clock);
  // A place after every place taken so far in the queue of the held
  // replies to chat `chat_id` of `plugin_id` through `account_id` (another
  // account's chat with the same user is a chat of its own: its replies
  // never wait behind those held for an account logged out).
  std::shared_ptr<ChatPlace> queue_in_chat(const std::string& plugin_id, const std::string& account_id,
                                           const std::string& chat_id);

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<ChatQueues> chats_;
  std::mutex mutex_;
  common::async::KeyedSignal answers_;
  common::async::KeyedSignal probe_free_;
  std::optional<std::chrono::steady_clock::time_point> next_free_;  // guarded by mutex_
  std::map<std::string, const ProbeHold*, std::less<>> probes_;     // by plugin; guarded by mutex_
};

// The wait of `wait` on `clock`, ended early once the plugin answers again:
// `back` (a new login, a connection at its ready state) or `answered` (a
// reply of any chat taken, OutboxPace::next_answer), each read before the
// try that failed, so that one set during it is not missed (either may be
// null). True when the wait passed, false when woken.
boost::asio::awaitable<bool> sleep_unless_answered(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   std::shared_ptr<common::async::Event> back,
                                                   std::shared_ptr<common::async::Event> answered);

// `stored_reply` of the turn `turn_key` of `conversation_id`, read again
// while it fails (each failure logged as one, the waits those of the
// store's retry policy on `clock`, none: the steady clock) until it reads;
// the last failure when `stop` came first (none: read until it does).
boost::asio::awaitable<StoredReplyRead> read_stored_reply(const StoredTurnReply& stored_reply,
                                                          std::string conversation_id, std::string turn_key,
                                                          std::shared_ptr<common::async::Clock> clock,
                                                          std::shared_ptr<common::async::Event> stop);

// How many of a chat's held replies a start reads from the store at once.
inline constexpr std::uint32_t kLeftWindow = 4;
// Once this many replies were held at once, the memory they took is given
// back to the system when none is held any more.
inline constexpr std::size_t kGiveBackAfter = 256;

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
  OutboxPace& pace() { return pace_; }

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

// A message kept whole in the store (OpenReply::message): its text, buttons,
// keyboard and format; and read back (none: not such a text).
std::string kept_message_text(const UnifiedOutgoingMessage& message);
std::optional<UnifiedOutgoingMessage> kept_message_of(std::string_view text);

// The edit that turns a placeholder into kMovedReplyText; its empty row of
// buttons ends the message as a final edit does (a card or a stream still
// in progress is closed).
UnifiedOutgoingMessage moved_reply_note();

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

struct UndeliveredReply {
  std::uint64_t key = 0;  // in the plan's `replies`
  OpenReply reply;
  UnifiedOutgoingMessage message;
  // The text as written, for a platform that cannot read the formatted one.
  std::optional<std::string> plain;
  // The placeholder's note (moved_reply_note): only ever an edit, never a
  // new message.
  bool note_only = false;
  // Its place among the held replies of its chat (OutboxPace::queue_in_chat,
  // taken by the caller in the order of the turns; none: it waits for none).
  std::shared_ptr<ChatPlace> place;
  // Tried at once (at its turn of the pace) instead of after the first
  // wait: a reply the start hands over, or one that waited behind others
  // of its chat, not yet tried in this run.
  bool try_now = false;
  // Handed over by the relay at its first refusal: its waits are the
  // relay's (DeliveryRetry: 1 s, doubling, never sooner than the retry time
  // the platform named; a probe's 1 s) for their first minute, then the
  // outbox's.
  bool relay_waits = false;
  // The refusal it was handed over with (none: not tried yet): its first
  // wait is after it.
  std::optional<ChannelError> refused;
  // The reply before it in its chat (key in the plan's `replies`; 0: none)
  // whose cross-off is written before this one is tried; and whether its
  // own cross-off may wait for the next write (OpenReplies::close_later:
  // the start's drain, whose next reply of the chat waits for it). A reply
  // with a place crosses itself off that way too, its cross-off handed to
  // the chat's next held reply (ChatPlace::hand_cross_off) or, with none
  // behind it, gathered (OpenReplies::written_gathered) before its place
  // goes.
  std::uint64_t after_key = 0;
  bool cross_off_later = false;
  // What the log says once it was delivered, and once it was given up
  // (none: as of a final the outbox held).
  const char* delivered_line = nullptr;
  const char* given_up_line = nullptr;
};

// The outbox's delivery of one final (or placeholder's note): once the
// replies before it in its chat are over, tried after each wait until the
// platform takes it (the placeholder edited, else a new message), a failure
// that can never pass, or kUndeliveredKeep; then crossed off the plan's
// `replies` (none: nothing to cross off). A reply that waited for others of
// its chat is tried at once (at its turn of the pace). A wait ends early
// when the sender's next_return signal for the plugin is set (a new login,
// the platform answering again), or when another reply to the plugin was
// delivered (the pace of `replies`): the reply is tried at its turn of the
// pace (never sooner than the platform's retry time), and the waits after
// that begin short again. A delivery tells the pace. A reply of an account
// other than the plugin's now waits for its account. A stop lets a try on
// the wire finish, begins none after it, and leaves the reply for the next
// start.
boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                                 RetryPlan plan = {});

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
