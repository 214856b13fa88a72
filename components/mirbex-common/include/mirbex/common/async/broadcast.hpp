#pragma once
// A broadcast channel of fixed capacity: every receiver sees every value sent
// after it subscribed, in order.
//
// - `send` never waits: it stores the value in a ring of `capacity` slots,
//   overwriting the oldest, and returns the number of receivers (0: nobody
//   listens, the value is dropped; the caller may log that).
// - `Receiver::recv` waits for the next value. A receiver that fell behind by
//   more than the capacity gets RecvError::Lagged with the number of values it
//   missed, and its next recv returns the oldest value still held.
// - When the last Broadcast handle (the sending side; copies share one
//   channel) is gone, receivers drain what is left and then get
//   RecvError::Closed.
//
// Thread-safe: send, subscribe and recv on different receivers may run on any
// threads. One receiver is used by one coroutine at a time. No lock is held
// while a receiver waits.

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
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
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    mutable std::mutex mutex;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number the next value gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
    bool closed = false;
    WaitSet waits;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, or Lagged / Closed.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
      assert(shared_);
      // One result, returned after the loop: GCC 12 frees a value returned
      // from a condition's variable twice.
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

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next) : shared_(std::move(shared)), next_(next) {}

    std::optional<std::expected<T, RecvError>> try_recv_impl() {
      std::lock_guard lock(shared_->mutex);
      const std::uint64_t cap = shared_->ring.size();
      if (next_ < shared_->tail) {
        const std::uint64_t oldest = shared_->tail > cap ? shared_->tail - cap : 0;
        if (next_ < oldest) {
          const std::uint64_t missed = oldest - next_;
          next_ = oldest;
          return std::unexpected(RecvError::lagged(missed));
        }
        T value = *shared_->ring[next_ % cap];
        ++next_;
        return value;
      }
      if (shared_->closed) return std::unexpected(RecvError::closed());
      return std::nullopt;
    }

    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->receivers;
      }
      shared_.reset();
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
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
      shared_->ring[shared_->tail % shared_->ring.size()] = std::move(value);
      ++shared_->tail;
    }
    shared_->waits.notify_all();
    return receivers;
  }

  // A receiver of every value sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  std::size_t capacity() const { return shared_->ring.size(); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirbex::common::async
