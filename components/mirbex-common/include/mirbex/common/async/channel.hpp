#pragma once
// The two small point-to-point channels that hand values between coroutines:
//
// - Channel<T>: bounded, many senders, one receiver, values in order.
//   `send` waits while the channel is full and fails (false) once the
//   receiver is gone; `try_send` never waits. `recv` gives the values in
//   order and, once every sender is gone, drains what is left and then
//   gives nothing. Dropping the receiver drops what it had not read, and
//   every later send fails.
// - Oneshot<T>: one value from one sender to one receiver. A sender dropped
//   without sending ends the receiver's wait with nothing; a send after the
//   receiver went fails.
//
//   auto [tx, rx] = Channel<Line>::make(64);
//   tasks.spawn(read_lines(std::move(tx)), "reader");   // co_await tx.send(line)
//   while (auto line = co_await rx.recv()) handle(*line);
//
//   auto [reply_tx, reply_rx] = Oneshot<Reply>::make();
//   pending.emplace(id, std::move(reply_tx));            // reply_tx.send(reply)
//   std::optional<Reply> reply;
//   reply = co_await reply_rx.recv();                     // nothing: never answered
//
// Every wait may be cancelled (operation_aborted) and loses nothing: a value
// is taken or put only when the wait completes. Thread-safe: the ends may be
// used on different threads; one end is used by one coroutine at a time. No
// thread lock is held while a coroutine waits.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

template <class T>
class Channel {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
    std::function<void()> receiver_gone_hook;  // under mutex
    WaitSet waits;                             // the receiver, and senders waiting for room
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) {
      if (shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
      }
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender() { reset(); }

    // Lets go of the channel; the last sender to go ends the receiver's
    // stream once it has drained.
    void reset() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) shared_->receiver_gone_hook = nullptr;
      }
      shared_->waits.notify_all();
      shared_.reset();
    }

    // Waits for room; false when the receiver is gone (the value is dropped).
    boost::asio::awaitable<bool> send(T value) {
      auto shared = shared_;
      if (!shared) co_return false;
      for (;;) {
        const auto seen = shared->waits.epoch();
        {
          std::lock_guard lock(shared->mutex);
          if (!shared->receiver) co_return false;
          if (shared->queue.size() < shared->capacity) {
            shared->queue.push_back(std::move(value));
            // Only a receiver that found the queue empty waits for this.
            if (shared->queue.size() == 1) break;
            co_return true;
          }
        }
        co_await shared->waits.wait(seen);
      }
      shared->waits.notify_all();
      co_return true;
    }

    enum class TrySend { Sent, Full, Closed };
    // Puts the value in without waiting; a full or closed channel drops it.
    TrySend try_send(T value) const {
      if (!shared_) return TrySend::Closed;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver) return TrySend::Closed;
        if (shared_->queue.size() >= shared_->capacity) return TrySend::Full;
        shared_->queue.push_back(std::move(value));
        if (shared_->queue.size() != 1) return TrySend::Sent;
      }
      shared_->waits.notify_all();
      return TrySend::Sent;
    }

    // Whether the receiver is gone.
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return !shared_->receiver;
    }
    // For a sender that races waiting for room with other waits (wait_any):
    // read `waits().epoch()` before try_send(), then wait for it to move on
    // (the receiver took a value, or went). Not for a sender moved from.
    WaitSet& waits() const { return shared_->waits; }

    // Runs `hook` once the receiver goes, at once when it is already gone.
    // One hook per channel: a later call replaces it, an empty function
    // removes it, and it goes with the last sender. It runs under the
    // channel's lock, so it must be short and must not use the channel; in
    // return, once it is removed it is never called.
    void on_receiver_gone(std::function<void()> hook) const {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver) {
        if (hook) hook();
        shared_->receiver_gone_hook = nullptr;
        return;
      }
      shared_->receiver_gone_hook = std::move(hook);
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The next value; nothing once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto shared = shared_;
      std::optional<T> got;
      if (!shared) co_return got;
      for (;;) {
        const auto seen = shared->waits.epoch();
        bool ended = false;
        got = take(*shared, ended);
        if (got.has_value() || ended) break;
        co_await shared->waits.wait(seen);
      }
      co_return got;
    }
    // The next value if one is there.
    std::optional<T> try_recv() {
      bool ended = false;
      if (!shared_) return std::nullopt;
      return take(*shared_, ended);
    }
    // Every sender is gone and nothing is left.
    bool ended() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.empty() && shared_->senders == 0;
    }
    // Every sender is gone, whatever is still left to read.
    bool senders_gone() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return shared_->senders == 0;
    }
    // For a consumer of several channels (wait_either, wait_any): read
    // `waits().epoch()` before try_recv() and ended(), then wait for it to
    // move on. Not for a receiver that was moved from.
    WaitSet& waits() const { return shared_->waits; }
    std::size_t size() const {
      if (!shared_) return 0;
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.size();
    }
    // Drops what was not read and fails every later send.
    void close() {
      if (!shared_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver = false;
        dropped.swap(shared_->queue);
        if (shared_->receiver_gone_hook) {
          auto hook = std::exchange(shared_->receiver_gone_hook, nullptr);
          hook();
        }
      }
      shared_->waits.notify_all();
      shared_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static std::optional<T> take(Shared& shared, bool& ended) {
      std::optional<T> out;
      {
        std::lock_guard lock(shared.mutex);
        if (shared.queue.empty()) {
          ended = shared.senders == 0;
          return out;
        }
        const bool was_full = shared.queue.size() == shared.capacity;
        out.emplace(std::move(shared.queue.front()));
        shared.queue.pop_front();
        // Only senders that found the queue full wait for room.
        if (!was_full) return out;
      }
      shared.waits.notify_all();
      return out;
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(capacity);
    return {Sender(shared), Receiver(shared)};
  }
};

template <class T>
class Oneshot {
  struct Shared {
    std::mutex mutex;
    std::optional<T> value;
    bool sender = true;
    bool receiver = true;
    WaitSet waits;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone or a value was sent already.
    bool send(T value) {
      if (!shared_) return false;
      bool taken = false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receiver) {
          shared_->value.emplace(std::move(value));
          taken = true;
        }
      }
      drop();
      return taken;
    }
    // Whether the receiver is gone.
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return !shared_->receiver;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void drop() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender = false;
      }
      shared_->waits.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The value; nothing when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> recv() {
      auto shared = shared_;
      std::optional<T> got;
      if (!shared) co_return got;
      for (;;) {
        const auto seen = shared->waits.epoch();
        bool done = false;
        {
          std::lock_guard lock(shared->mutex);
          if (shared->value.has_value()) got = std::exchange(shared->value, std::nullopt);
          done = got.has_value() || !shared->sender;
        }
        if (done) break;
        co_await shared->waits.wait(seen);
      }
      co_return got;
    }
    // The value if it is there (taken: a second call gives nothing).
    std::optional<T> try_recv() {
      if (!shared_) return std::nullopt;
      std::lock_guard lock(shared_->mutex);
      return std::exchange(shared_->value, std::nullopt);
    }
    // A later send fails.
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver = false;
      }
      shared_.reset();
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace mirbex::common::async
