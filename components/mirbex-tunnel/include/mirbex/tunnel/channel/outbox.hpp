#pragma once
// The outbox of one device session: everything the desktop still has to send
// to the phone. Answers (from the RPC layer's jobs) wait in a bounded queue
// and are never dropped while there is room; events (what the phone
// subscribed to) wait in a lane of at most 512 events and 1 MiB, and may be
// dropped under pressure, after which only a gap event (or an event that must
// be sent) gets in until a gap event has. Every message holds permits of a
// 2 MiB byte budget (answers of at most 512 bytes may use one of 16 small
// places instead) until the session has sent its last record.
//
//   auto [outbox, outgoing] = Outbox::make(32);          // the session keeps `outgoing`
//   conversation = handler.open(peer, device, outbox);   // producers copy `outbox`
//
//   // producers (any task)                       // the session (one task)
//   if (auto slot = co_await outbox.reserve(n))   while (auto item = co_await outgoing.next()) {
//     slot->send(std::move(answer));                switch (item->kind) { ... }
//   outbox.offer_event(ev, EventClass::Ordinary);   // dropping item->held returns its budget
//   outbox.close_revoked();                       }
//
// Answers always go before events; the ends for overflow and revocation come
// only after every answer already queued. Dropping the Outgoing closes the
// outbox: waiting reservations end with nothing, later sends fail and offers
// answer Closed. The session waits through a one-permit notification, so a
// wake between its look and its wait is never lost.
//
// Thread-safe: any number of tasks use copies of Outbox at once; one task
// reads the Outgoing. No lock is held across a wait; the budgets' locks are
// innermost (taken only for one count, never around another lock).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::tunnel {

inline constexpr std::size_t kOutboxByteBudget = 2'097'152;
inline constexpr std::size_t kOutboxSmallPlaces = 16;
inline constexpr std::size_t kOutboxSmallAnswer = 512;
inline constexpr std::size_t kLaneEvents = 512;
inline constexpr std::size_t kLaneBytes = 1'048'576;
// The answer queue of a device session.
inline constexpr std::size_t kSessionAnswers = 32;

class Budget;

// Counts of a Budget held until released (dropped, moved over, release()).
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept
      : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  std::size_t count() const { return count_; }
  bool held() const { return budget_ != nullptr; }

 private:
  friend class Budget;
  Permit(std::shared_ptr<Budget> budget, std::size_t count) : budget_(std::move(budget)), count_(count) {}
  std::shared_ptr<Budget> budget_;
  std::size_t count_ = 0;
};

// A counting budget with owned permits, first come first served: a waiter
// is served in the order it asked, and a try succeeds only when nobody
// waits. Closing it ends every wait with nothing and fails every later take;
// permits still held come back harmlessly.
class Budget : public std::enable_shared_from_this<Budget> {
 public:
  static std::shared_ptr<Budget> make(std::size_t permits);

  // Nothing when there are not `n` free now, somebody waits, `n` is more than
  // the whole budget, or the budget is closed.
  std::optional<Permit> try_acquire(std::size_t n);
  // Waits for `n`; nothing once the budget is closed, or at once when `n` is
  // more than the whole budget. A cancelled wait gives up its turn.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t n);
  void close();

  bool closed() const;
  std::size_t available() const;
  std::size_t total() const { return total_; }
  // Tasks waiting in acquire() (for tests and diagnostics).
  std::size_t waiting() const;

  explicit Budget(std::size_t permits) : total_(permits), available_(permits) {}

 private:
  friend class Permit;
  void give_back(std::size_t n);
  void leave_line(std::uint64_t ticket);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t available_;           // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
  std::deque<std::uint64_t> line_;  // guarded by mutex_
  std::uint64_t next_ticket_ = 0;   // guarded by mutex_
  common::async::WaitSet waits_;
};

// One message waiting to be sent or being sent, with its budget. Dropping it
// returns its permits.
struct Held {
  std::vector<std::uint8_t> bytes;
  Permit permit;  // of the byte budget or of the small places
  Permit extra;   // a permit of the caller's own, when one was given
};

enum class EventClass : std::uint8_t { Ordinary = 0, Gap = 1, MustSend = 2 };
enum class Offered : std::uint8_t { Queued = 0, Dropped = 1, Ending = 2, Closed = 3 };

struct OutgoingItem {
  enum class Kind { Message, Revoked, Overflowed };
  Kind kind = Kind::Message;
  std::optional<Held> held;  // Message
};

// The event lane's state, under the lane's mutex.
struct Events {
  std::deque<Held> queue;
  std::size_t queued_bytes = 0;
  bool lost = false;
  bool overflowed = false;
  bool revoked = false;
  bool closed = false;
};

struct Lane {
  std::mutex mutex;
  Events events;  // guarded by mutex
  common::async::Notify wake;
};

// What an outbox holds right now (tests, benchmarks, diagnostics).
struct OutboxStats {
  std::size_t answers = 0;
  std::size_t events = 0;
  std::size_t event_bytes = 0;
  std::size_t bytes_available = 0;
  std::size_t small_available = 0;
  bool lost = false;
  bool overflowed = false;
  bool revoked = false;
  bool closed = false;
};

namespace outbox_detail {
struct Shared;
}

class OutboxSlot;
class Outgoing;

class Outbox {
 public:
  // A new, empty outbox whose answer queue holds `capacity` answers (at
  // least 1), with both budgets full.
  static std::pair<Outbox, Outgoing> make(std::size_t capacity);

  Outbox(const Outbox& other);
  Outbox(Outbox&& other) noexcept;
  Outbox& operator=(Outbox other) noexcept;
  ~Outbox();

  // Queues an answer without waiting, or drops it: false when the byte
  // budget or the answer queue has no room, or the session has ended.
  bool try_send(std::vector<std::uint8_t> bytes) const;
  // The same for an answer of at most 512 bytes, on the small places.
  bool try_send_small(std::vector<std::uint8_t> bytes) const;
  // Waits for budget and a place for an answer of `length` bytes; nothing
  // once the session has ended.
  boost::asio::awaitable<std::optional<OutboxSlot>> reserve(std::size_t length) const;
  boost::asio::awaitable<std::optional<OutboxSlot>> reserve_small() const;
  // Never waits.
  Offered offer_event(std::vector<std::uint8_t> bytes, EventClass cls) const;
  // The session ends as revoked after the answers already queued.
  void close_revoked() const;

  OutboxStats stats() const;

 private:
  friend class OutboxSlot;
  friend class Outgoing;
  explicit Outbox(std::shared_ptr<outbox_detail::Shared> shared);
  boost::asio::awaitable<std::optional<OutboxSlot>> reserve_on(bool small, std::size_t length) const;
  bool queue_now(Held held) const;

  std::shared_ptr<outbox_detail::Shared> shared_;
};

// A place in the answer queue with its budget, reserved ahead. Sending
// through it never waits and never fails (after the session ended the
// answer is dropped); dropping it unsent gives both back.
class OutboxSlot {
 public:
  OutboxSlot(OutboxSlot&&) noexcept = default;
  OutboxSlot& operator=(OutboxSlot&&) noexcept = default;

  void send(std::vector<std::uint8_t> bytes, std::optional<Permit> extra = std::nullopt) &&;

 private:
  friend class Outbox;
  OutboxSlot(Outbox owner, Permit place, Permit budget)
      : owner_(std::move(owner)), place_(std::move(place)), budget_(std::move(budget)) {}
  Outbox owner_;
  Permit place_;
  Permit budget_;
};

class Outgoing {
 public:
  Outgoing(Outgoing&&) noexcept = default;
  Outgoing& operator=(Outgoing&& other) noexcept;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  // Closes the outbox.
  ~Outgoing();

  // Never waits: an answer, else the end for overflow, else the end for
  // revocation (after a last look for an answer), else the oldest event.
  std::optional<OutgoingItem> take_ready();
  // Waits for an item; nothing once no Outbox handle is left and nothing is
  // ready.
  boost::asio::awaitable<std::optional<OutgoingItem>> next();
  // For a loop that races the outbox with other sources (wait_any): read
  // `waits().epoch()` before take_ready(), then wait for it to move on.
  // Not for an Outgoing moved from.
  common::async::WaitSet& waits() const;

  OutboxStats stats() const;

 private:
  friend class Outbox;
  explicit Outgoing(std::shared_ptr<outbox_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::optional<Held> take_answer();
  void close();

  std::shared_ptr<outbox_detail::Shared> shared_;
};

}  // namespace mirbex::tunnel
