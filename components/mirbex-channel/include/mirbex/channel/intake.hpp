#pragma once
// What the chat plugins take in, kept in the database before the platform
// hears it arrived.
//
// Every plugin hands a message over with `IncomingSender::send` and tells
// its platform the message arrived (Slack's envelope, Lark's and DingTalk's
// frame acknowledgements, Telegram's next offset, Weixin's cursor, ...) only
// once that returned. With a journal, `send` first stores the message as
// waiting (the messages handed over while one group is stored go together
// in the next, one commit for them all), so a stop or a crash
// loses nothing the platform was told arrived: the next start takes the
// waiting ones up again in their order, and each is crossed off once the turn
// that carries it has ended. A message whose platform id the journal saw
// within `kIntakeSeenFor` is a redelivery: it is dropped, and `send` still
// answers true so that the plugin acknowledges it again, once the first
// copy is kept (it waits behind it). The journal alone judges what was
// seen: a plugin keeps no window of its own.
//
// A keep that fails (a full disk, a write lock held past the busy timeout)
// is never answered as kept: the journal holds the messages in memory and
// tries again with back-off until the store takes them, in their order, so
// the platform is told nothing arrived meanwhile (Telegram's offset and
// Weixin's cursor stay, Slack's, Lark's and DingTalk's acknowledgements wait,
// and a platform that redelivers does so). A chat of a platform that does
// not deliver again to the next run (WeCom, Weixin, Discord) is told once,
// in plain words, while its message waits. Intake slows down rather than drops: past
// `kIntakeHoldLimit` messages held, `room` holds the readers back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/channel/error.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::db {
class IChannelRepository;
class DbError;
struct IntakeEntry;
}  // namespace mirbex::db

namespace mirbex::common::async {
class Clock;
}

namespace mirbex::channel {

// How long a platform message id counts as seen.
inline constexpr std::chrono::hours kIntakeSeenFor{24};
// The messages handed over and not kept yet past which readers wait.
inline constexpr std::size_t kIntakeHoldLimit = 4096;

// Whether the platform delivers a message again that was not acknowledged
// to the next run (false: WeCom and Weixin's cursor, which move on
// regardless, and Discord, whose resume does not outlive a run).
bool platform_redelivers(PluginType platform);
// What the chat of a message that could not be kept is told; `reason` in
// plain words ("the disk is full").
std::string unkept_notice(std::string_view reason);
// The cause of a failed keep in plain words.
std::string unkept_reason(const db::DbError& error);
// Whether `error` comes from a store that fails for a while, as the store
// judges it (ChannelError::store_may_pass: a full disk, a lock held past its
// wait, an I/O error that may pass): what failed on it may pass once the
// store works again.
bool is_store_failure(const ChannelError& error);

// The id by which a redelivery of `message` is recognised: the platform's
// id of its delivery where it names one ("delivery:" and that id), else the
// platform's message id (a typed command's too); none for a button press, a
// message without an id, or one whose id is made here and whose delivery
// named none (an empty `delivery_id`).
std::optional<std::string> intake_dedup_id(const UnifiedIncomingMessage& message);
// A fresh id for the stored user message of a turn carrying intake rows.
std::string new_stored_key();
// The stored form of a message and back (none: unreadable).
std::string intake_payload(const UnifiedIncomingMessage& message);
std::optional<UnifiedIncomingMessage> intake_message(std::string_view payload);

namespace detail {
struct IntakeSlot;
}

using IncomingQueueSender = common::async::Channel<UnifiedIncomingMessage>::Sender;
// Sends a line of text into a chat of the plugin that took a message in.
using IntakeTell = std::function<boost::asio::awaitable<void>(std::string chat_id, std::string text)>;

// A message handed over to intake: `kept` waits until it is stored and
// queued (true; a redelivery, dropped, too), or its queue's receiver is
// gone or the journal stopped before it could be kept (false: the platform
// is not told it arrived). A ticket nobody waits on is still kept and
// queued.
class IntakeTicket {
 public:
  IntakeTicket() = default;
  boost::asio::awaitable<bool> kept();

 private:
  friend class IntakeJournal;
  friend class IncomingSender;
  // With a journal: the message's state there.
  std::shared_ptr<detail::IntakeSlot> slot_;
  // Without: the message, queued by `kept`.
  std::optional<UnifiedIncomingMessage> message_;
  IncomingQueueSender queue_;
};

class IntakeJournal : public std::enable_shared_from_this<IntakeJournal> {
 public:
  // The keeping runs in a task group of its own on `executor`. `clock`:
  // milliseconds since the epoch (tests); none: the real time.
  // `retry_clock`: what the back-off of a failed keep waits on (none: the
  // steady clock).
  IntakeJournal(std::shared_ptr<const db::IChannelRepository> repo, boost::asio::any_io_executor executor,
                std::function<std::int64_t()> clock = {},
                std::shared_ptr<common::async::Clock> retry_clock = nullptr);
  ~IntakeJournal();
  IntakeJournal(const IntakeJournal&) = delete;
  IntakeJournal& operator=(const IntakeJournal&) = delete;

  // Hands the message over at once: it is stored and then queued on
  // `queue` after every message handed over before it. The messages handed
  // over while a group is stored go together in the next (one commit).
  IntakeTicket hand_over(UnifiedIncomingMessage message, IncomingQueueSender queue, IntakeTell tell = {});
  // Hands the messages over and waits until each is kept (as their
  // tickets' `kept`): true when all were. When no group is being kept,
  // the calling coroutine keeps them itself, without a hop to the
  // journal's task and back: one commit for them, then their queueing, in
  // their order. A first keep that fails leaves them to the journal's task,
  // which tries them again as it does every group; what others hand over
  // meanwhile is kept after them by that task.
  boost::asio::awaitable<bool> keep_all(std::vector<UnifiedIncomingMessage> messages,
                                        IncomingQueueSender queue, IntakeTell tell = {});
  // Until fewer than kIntakeHoldLimit messages wait to be kept.
  boost::asio::awaitable<void> room();
  // Messages handed over and not kept yet.
  std::size_t held() const;
  // Ends the keeping (what is not kept by then is answered not kept) and
  // waits for its tasks; the owner awaits it before dropping the journal,
  // after the plugins have stopped.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit = std::chrono::seconds(5));
  // Crosses the messages off. A failure is logged and the crossing off is
  // tried again with back-off until the store takes it (a stop before then
  // leaves them for the next start, which finds their turn answered).
  boost::asio::awaitable<void> cross_off(std::vector<std::int64_t> seqs);
  // Notes that a turn carrying the messages is being sent for chat session
  // `session_id` as the user message of id `stored_key` (new_stored_key):
  // false (logged) when the store did not take it, and the turn must not be
  // sent yet.
  boost::asio::awaitable<bool> mark_sending(std::vector<std::int64_t> seqs, std::string session_id,
                                            std::string stored_key);
  // Rows whose crossing off waits for the store.
  std::size_t uncrossed() const;
  // What the conversation of a chat session stores of a message whose
  // turn was being sent when a run ended.
  struct StoredTurn {
    enum class State : std::uint8_t {
      NotStored,   // no user message carries it: it is sent as any other
      Answered,    // stored and its turn completed
      Unanswered,  // stored, its turn failed or never ended
    };
    State state = State::NotStored;
    // Unanswered: the stored user message carrying it, and its whole text.
    std::string message_id;
    std::string text;
  };
  // What the conversation of chat session `session_id` stores as the user
  // message of id `stored_key`.
  using StoredCheck =
      std::function<boost::asio::awaitable<StoredTurn>(std::string session_id, std::string stored_key)>;
  // Where a read of the waiting messages is: after which row, and the
  // stored messages whose rows were all handled already.
  struct WaitingCursor {
    std::int64_t after_seq = 0;
    // Rows after this one are not read (0: no bound): those kept while
    // the pages are read are queued already.
    std::int64_t until_seq = 0;
    std::set<std::string> carried;
    bool done = false;  // nothing more waits
  };
  struct WaitingPage {
    std::vector<UnifiedIncomingMessage> messages;
    WaitingCursor next;
  };
  // The next page of the messages waiting (at most `limit` rows read), in
  // the order they were kept (each with its `intake_seq`); at the first
  // page the seen ids older than the bound are dropped first. An unreadable
  // row is logged and crossed off. Rows whose turn was being sent when the
  // run ended are looked up by the key of their stored message: answered,
  // all rows it carried are crossed off; stored and unanswered, it comes
  // back once (its `stored_turn` set with all those rows, its text the
  // stored one); not stored, each row comes back as any other.
  boost::asio::awaitable<ChannelResult<WaitingPage>> waiting_page(WaitingCursor from, std::uint32_t limit,
                                                                  StoredCheck stored = {});
  // The rows of the messages of one chat that wait, in the order they were kept.
  struct WaitingChat {
    std::string platform;
    std::string chat_id;
    std::deque<std::int64_t> seqs;
  };
  // The chats whose messages wait after `from.after_seq` (up to its
  // until_seq, when set), each with its rows, in the order of each chat's
  // first row: what a start reads chat by chat. Only the rows' places are
  // read, not the messages.
  boost::asio::awaitable<ChannelResult<std::vector<WaitingChat>>> waiting_chats(WaitingCursor from);
  // The waiting messages of rows `seqs` (one done meanwhile left out), read
  // as waiting_page reads them; `from.carried` holds the stored messages
  // whose rows were handled before, and the page's cursor what holds now.
  boost::asio::awaitable<ChannelResult<WaitingPage>> waiting_rows(std::vector<std::int64_t> seqs,
                                                                  WaitingCursor from,
                                                                  StoredCheck stored = {});
  // The newest row's seq: the bound of a start's read (until_seq).
  boost::asio::awaitable<ChannelResult<std::int64_t>> last_seq();
  // Every page at once (tests, small backlogs).
  boost::asio::awaitable<ChannelResult<std::vector<UnifiedIncomingMessage>>> waiting(StoredCheck stored = {});

 private:
  struct Handed {
    UnifiedIncomingMessage message;
    IncomingQueueSender queue;
    std::shared_ptr<detail::IntakeSlot> slot;
    IntakeTell tell;
  };
  static boost::asio::awaitable<void> keep_handed(std::shared_ptr<IntakeJournal> self);
  // keep_all's own keeping of `own` (the journal keeping them, nothing
  // else waiting).
  static boost::asio::awaitable<void> keep_own(std::shared_ptr<IntakeJournal> self, std::vector<Handed> own);
  // Queues each message of `group` that was kept (its row's seq in `seqs`;
  // none: seen before, dropped), in order, settling their slots.
  boost::asio::awaitable<void> queue_kept(std::vector<Handed>& group,
                                          std::vector<std::optional<std::int64_t>> seqs);
  // The messages of waiting `rows` added to `page` (see waiting_page).
  boost::asio::awaitable<WaitingPage> read_rows(std::vector<db::IntakeEntry> rows, WaitingPage page,
                                                StoredCheck stored);
  // Tells the chats of `group` whose platform does not deliver again, each
  // once while the store fails.
  void tell_unkept(const std::vector<Handed>& group, const db::DbError& error);
  void release(std::size_t kept);
  static boost::asio::awaitable<void> cross_off_later(std::shared_ptr<IntakeJournal> self);
  std::int64_t now_ms() const;

  std::shared_ptr<const db::IChannelRepository> repo_;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<common::async::Clock> retry_clock_;
  std::unique_ptr<common::async::TaskGroup> tasks_;
  mutable std::mutex mutex_;
  std::deque<Handed> handed_;            // guarded by mutex_
  bool keeping_ = false;                 // guarded by mutex_: a task keeps what is handed over
  bool stopped_ = false;                 // guarded by mutex_
  std::size_t held_ = 0;                 // guarded by mutex_: handed over, not kept yet
  std::set<std::string> told_;           // guarded by mutex_: chats told while the store fails
  std::vector<std::int64_t> uncrossed_;  // guarded by mutex_: to cross off once the store works
  bool crossing_ = false;                // guarded by mutex_: a task tries them again
  common::async::WaitSet room_;          // rings as held messages are kept
};

// The plugins' end of the incoming queue. Without a journal (a credential
// test, the plugins' own tests) a message is only queued.
class IncomingSender {
 public:
  IncomingSender() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a bare queue is a sender without a journal.
  IncomingSender(IncomingQueueSender queue, std::shared_ptr<IntakeJournal> journal = nullptr)
      : queue_(std::move(queue)), journal_(std::move(journal)) {}

  // Hands the message over at once (see IntakeJournal::hand_over): for a
  // plugin that takes in several before it acknowledges them (a poll's
  // batch), or acknowledges each once its ticket is kept.
  IntakeTicket hand_over(UnifiedIncomingMessage message);
  // Until the journal holds few enough messages not kept yet (at once
  // without a journal): a reader that goes on reading while its messages
  // are kept waits here before it hands the next one over.
  boost::asio::awaitable<void> room();
  // A copy whose messages' chats can be told, through `tell`, that a
  // message could not be kept.
  IncomingSender telling(IntakeTell tell) const {
    IncomingSender copy = *this;
    copy.tell_ = std::move(tell);
    return copy;
  }
  // A copy that calls `heard` (which must not wait) for every message
  // handed over: the platform delivered something, so it answers.
  IncomingSender hearing(std::function<void()> heard) const {
    IncomingSender copy = *this;
    copy.heard_ = std::move(heard);
    return copy;
  }
  // hand_over, then the ticket's `kept`: the platform may be told the
  // message arrived once this returned.
  boost::asio::awaitable<bool> send(UnifiedIncomingMessage message);
  // Every message handed over, then each kept (IntakeJournal::keep_all):
  // true when all were, and the platform may be told they arrived.
  boost::asio::awaitable<bool> keep_all(std::vector<UnifiedIncomingMessage> messages);
  // A copy whose `send` only hands over (true at once) and puts the ticket
  // in `into`: for code that reads a frame through a sender and
  // acknowledges it once what it carried is kept. `into` outlives every
  // send through the copy.
  IncomingSender handing_into(std::vector<IntakeTicket>& into) const {
    IncomingSender copy = *this;
    copy.into_ = &into;
    return copy;
  }
  bool is_closed() const { return queue_.is_closed(); }
  void reset() { queue_.reset(); }

 private:
  IncomingQueueSender queue_;
  std::shared_ptr<IntakeJournal> journal_;
  IntakeTell tell_;
  std::function<void()> heard_;
  std::vector<IntakeTicket>* into_ = nullptr;
};

// The acknowledgements of one platform connection, each written once the
// message it answers is kept, in the order they were pushed (one whose
// message is answered not kept ends the line, unwritten): the reader
// goes on reading while a group is stored, so a burst is acknowledged a
// commit after it is read, not a commit per message. `run` goes beside the
// reader for the connection's life; a connection that ends with some left
// unwritten lets its platform deliver those again (and the journal drops
// them as seen).
class AckLine {
 public:
  using Write = std::function<boost::asio::awaitable<bool>(std::string)>;

  // `ack` is due once the tickets are kept (none: once those before it
  // are written). An empty `ack` writes nothing.
  void push(std::vector<IntakeTicket> tickets, std::string ack);
  // Writes what is due until `write` fails (false).
  boost::asio::awaitable<void> run(Write write);
  // Until everything pushed so far is written (or `run` ended).
  boost::asio::awaitable<void> drained();
  // Pushed, not yet written, and still to be: none once `run` ended (what
  // is left then is never written), so that zero is what drained() waits
  // for.
  std::size_t pending();

 private:
  struct Due {
    std::vector<IntakeTicket> tickets;
    std::string ack;
  };
  std::mutex mutex_;
  std::deque<Due> due_;      // guarded by mutex_
  std::size_t pending_ = 0;  // guarded by mutex_: pushed, not yet written
  bool ended_ = false;       // guarded by mutex_
  common::async::WaitSet pushed_;
  common::async::WaitSet written_;
};

}  // namespace mirbex::channel
