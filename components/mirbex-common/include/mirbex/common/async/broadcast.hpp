#pragma once
// A broadcast channel of fixed capacity: every receiver sees every value sent
// after it subscribed, in order.
//
// - `send` never waits: it stores the value and returns the number of
//   receivers (0: nobody listens, the value is dropped; the caller may log
//   that).
// - A receiver from `subscribe` may lose values: one that fell behind by more
//   than the capacity gets RecvError::Lagged with the number of values it
//   missed, and its next recv returns the oldest value still held.
// - A receiver from `subscribe_lossless` never loses a value: what it has not
//   read is held for it, past the capacity if need be. Its producer keeps the
//   memory bounded by waiting, at the point where it reads its own input,
//   while such a receiver is more than the capacity behind (`has_room`,
//   `wait_for_room`). Use it where a lag would lose what a user or an agent
//   sent (a reply's text, the end of a turn), and only for a consumer that
//   never waits on the producer, or the two wait for each other.
// - When the last Broadcast handle (the sending side; copies share one
//   channel) is gone, receivers drain what is left and then get
//   RecvError::Closed.
//
//   Broadcast<Event> events(128);
//   auto relay = events.subscribe_lossless();
//   while (auto chunk = co_await stream.next()) {   // the producer
//     events.send(to_event(*chunk));
//     if (!events.has_room()) co_await events.wait_for_room();
//   }
//
// Thread-safe: send, subscribe and recv on different receivers may run on any
// threads. One receiver is used by one coroutine at a time. No lock is held
// while a receiver or a producer waits.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

struct RecvError {
  enum class Kind { Lagged, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;  // Lagged: how many values were lost

  static RecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool operator==(const RecvError&) const = default;
};

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    mutable std::mutex mutex;
    std::size_t capacity;
    std::deque<T> values;    // sequence numbers head .. tail-1
    std::uint64_t head = 0;  // sequence number of values.front()
    std::uint64_t tail = 0;  // sequence number the next value gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
    // The next sequence number of each lossless receiver, by its key.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lossless;
    std::uint64_t next_key = 1;
    bool closed = false;
    bool producers_waiting = false;
    WaitSet waits;  // receivers
    WaitSet room;   // producers in wait_for_room

    std::uint64_t slowest_lossless() const {
      std::uint64_t slowest = tail;
      for (const auto& entry : lossless) slowest = std::min(slowest, entry.second);
      return slowest;
    }
    // Drops what no receiver may still read: values older than the last
    // `capacity` that every lossless receiver has read.
    void trim() {
      const std::uint64_t window = tail > capacity ? tail - capacity : 0;
      const std::uint64_t keep_from = std::min(window, slowest_lossless());
      while (head < keep_from) {
        values.pop_front();
        ++head;
      }
    }
    bool has_room() const { return tail - slowest_lossless() <= capacity; }
    // Called with the mutex held after a lossless receiver moved on or went:
    // true when waiting producers are to be woken (half the capacity free, so
    // a producer is not woken for every value read).
    bool take_room_wake() {
      if (!producers_waiting) return false;
      if (tail - slowest_lossless() > capacity / 2) return false;
      producers_waiting = false;
      return true;
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), next_(other.next_), key_(std::exchange(other.key_, 0)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        next_ = other.next_;
        key_ = std::exchange(other.key_, 0);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, or Lagged / Closed.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
      assert(shared_);
      std::optional<std::expected<T, RecvError>> got;
      for (;;) {
        const auto seen = shared_->waits.epoch();
        got = try_recv_impl();
        if (got.has_value()) break;
        co_await shared_->waits.wait(seen);
      }
      co_return std::move(*got);
    }

    // The next value if one is there; nothing when the receiver is up to date
    // and the channel still open.
    std::optional<std::expected<T, RecvError>> try_recv() { return try_recv_impl(); }

    // Whether recv would complete at once (a value, a lag or the end).
    bool ready() const {
      std::lock_guard lock(shared_->mutex);
      return next_ < shared_->tail || shared_->closed;
    }
    // Completes once recv would complete at once; takes nothing, so it may be
    // cancelled (raced against another wait) without losing a value.
    boost::asio::awaitable<void> wait_ready() const {
      for (;;) {
        const auto seen = shared_->waits.epoch();
        if (ready()) co_return;
        co_await shared_->waits.wait(seen);
      }
    }
    // As wait_ready, or until `event` is set: true when recv would complete
    // at once, false when the event is set (and nothing is ready). The wait
    // that loses costs no exception.
    boost::asio::awaitable<bool> wait_ready_or(Event& event) const {
      for (;;) {
        const auto seen = shared_->waits.epoch();
        if (ready()) co_return true;
        if (event.is_set()) co_return false;
        (void)co_await wait_either(shared_->waits, seen, event.waits(), 0);
      }
    }

    bool lossless() const { return key_ != 0; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next, std::uint64_t key)
        : shared_(std::move(shared)), next_(next), key_(key) {}

    std::optional<std::expected<T, RecvError>> try_recv_impl() {
      bool wake_producers = false;
      std::optional<std::expected<T, RecvError>> out;
      {
        std::lock_guard lock(shared_->mutex);
        auto& s = *shared_;
        if (next_ < s.tail) {
          if (next_ < s.head) {
            // Only a lossy receiver can fall behind what is held.
            const std::uint64_t missed = s.head - next_;
            next_ = s.head;
            return std::unexpected(RecvError::lagged(missed));
          }
          out.emplace(s.values[static_cast<std::size_t>(next_ - s.head)]);
          ++next_;
          if (key_ != 0) {
            for (auto& entry : s.lossless) {
              if (entry.first == key_) entry.second = next_;
            }
            s.trim();
            wake_producers = s.take_room_wake();
          }
        } else if (s.closed) {
          return std::unexpected(RecvError::closed());
        } else {
          return std::nullopt;
        }
      }
      if (wake_producers) shared_->room.notify_all();
      return out;
    }

    void release() {
      if (!shared_) return;
      bool wake_producers = false;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->receivers;
        if (key_ != 0) {
          std::erase_if(shared_->lossless, [this](const auto& entry) { return entry.first == key_; });
          shared_->trim();
          wake_producers = shared_->producers_waiting;
          shared_->producers_waiting = false;
        }
      }
      if (wake_producers) shared_->room.notify_all();
      shared_.reset();
      key_ = 0;
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::uint64_t key_ = 0;  // lossless receivers only
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {
    assert(capacity >= 1);
  }
  Broadcast(const Broadcast& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Broadcast() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
      if (last) shared_->closed = true;
    }
    if (last) shared_->waits.notify_all();
  }

  // Sends to every receiver; returns how many there were (0: value dropped).
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      receivers = shared_->receivers;
      if (receivers == 0) return 0;
      shared_->values.push_back(std::move(value));
      ++shared_->tail;
      shared_->trim();
    }
    shared_->waits.notify_all();
    return receivers;
  }

  // A receiver of every value sent from now on; it may lag (see above).
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->tail, 0);
  }

  // A receiver of every value sent from now on that never lags.
  Receiver subscribe_lossless() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    const std::uint64_t key = shared_->next_key++;
    shared_->lossless.emplace_back(key, shared_->tail);
    return Receiver(shared_, shared_->tail, key);
  }

  // False while a lossless receiver is more than the capacity behind.
  bool has_room() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->has_room();
  }

  // Completes once every lossless receiver is within the capacity (at once
  // when it is, or when there is none). Cancellable like any wait.
  boost::asio::awaitable<void> wait_for_room() const {
    for (;;) {
      const auto seen = shared_->room.epoch();
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->has_room()) co_return;
        shared_->producers_waiting = true;
      }
      co_await shared_->room.wait(seen);
    }
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  std::size_t capacity() const { return shared_->capacity; }
  // Values held now (at most the capacity unless a lossless receiver lags).
  std::size_t held() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->values.size();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirbex::common::async
