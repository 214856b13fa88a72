#pragma once
// The outbox's order and pace (outbox_pace.cpp): each held reply's place in
// its chat's queue (ChatPlace), the word that a platform answers again and
// the pace of the tries after it (OutboxPace); and the wait that word ends
// early (outbox_waits.cpp).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/keyed_signal.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::channel::bridge {

// How far apart the outbox's tries go once a platform answers again: every
// final it holds for that platform is tried at once instead of after its own
// back-off, one every kOutboxPaceStep (600 held finals take 3 s), so that a
// platform just back is not flooded.
inline constexpr std::chrono::milliseconds kOutboxPaceStep{5};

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

}  // namespace mirbex::channel::bridge
