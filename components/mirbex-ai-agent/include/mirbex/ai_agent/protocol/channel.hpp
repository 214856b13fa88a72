#pragma once
// The two small channels the ACP connection hands its traffic over with:
//
// - Channel<T>: bounded, many senders, one receiver. `send` waits while the
//   channel is full and fails once the receiver is gone (`try_send` never
//   waits); `recv` gives the
//   values in order and, once every sender is gone, drains what is left and
//   then reports the end.
// - Oneshot<T>: one value from one sender to one receiver; a sender dropped
//   without sending ends the receiver's wait with nothing.
//
// Thread-safe; no lock is held while a coroutine waits (WaitSet).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::ai_agent::protocol {

template <class T>
class Channel {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver = true;
    common::async::WaitSet waits;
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
    void reset() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->waits.notify_all();
      shared_.reset();
    }
    // Waits for room; false when the receiver is gone (the value is dropped).
    boost::asio::awaitable<bool> send(T value) {
      if (!shared_) co_return false;
      for (;;) {
        const auto seen = shared_->waits.epoch();
        {
          std::lock_guard lock(shared_->mutex);
          if (!shared_->receiver) co_return false;
          if (shared_->queue.size() < shared_->capacity) {
            shared_->queue.push_back(std::move(value));
            break;
          }
        }
        co_await shared_->waits.wait(seen);
      }
      shared_->waits.notify_all();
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
      }
      shared_->waits.notify_all();
      return TrySend::Sent;
    }
    bool is_closed() const {
      if (!shared_) return true;
      std::lock_guard lock(shared_->mutex);
      return !shared_->receiver;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Receiver() { close(); }
    // The next value; none once every sender is gone and nothing is left.
    boost::asio::awaitable<std::optional<T>> recv() {
      // One result, returned after the loop: GCC 12 frees a value returned
      // from a condition's variable twice.
      std::optional<T> got;
      for (;;) {
        const auto seen = shared_->waits.epoch();
        got = take();
        if (got.has_value() || ended()) break;
        co_await shared_->waits.wait(seen);
      }
      co_return got;
    }
    std::optional<T> try_recv() { return take(); }
    // Every sender is gone and nothing is left.
    bool ended() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.empty() && shared_->senders == 0;
    }
    std::size_t size() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.size();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::optional<T> take() {
      std::optional<T> out;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.empty()) return out;
        out.emplace(std::move(shared_->queue.front()));
        shared_->queue.pop_front();
      }
      shared_->waits.notify_all();
      return out;
    }
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver = false;
        shared_->queue.clear();
      }
      shared_->waits.notify_all();
      shared_.reset();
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
    common::async::WaitSet waits;
  };

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      drop();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Sender() { drop(); }
    // False when the receiver is gone (or a value was sent already).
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
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver = false;
    }
    // The value; none when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> recv() {
      std::optional<T> got;
      for (;;) {
        const auto seen = shared_->waits.epoch();
        bool done = false;
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->value.has_value()) got = std::move(shared_->value);
          done = got.has_value() || !shared_->sender;
        }
        if (done) break;
        co_await shared_->waits.wait(seen);
      }
      co_return got;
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

}  // namespace mirbex::ai_agent::protocol
