#pragma once
// One fair asynchronous mutex (mutex.hpp) per key: work on one key runs one
// at a time, in the order it asked; work on different keys never waits for
// each other.
//
//   KeyedMutex<std::string> rewrites;          // a member, or a static
//   auto guard = co_await rewrites.lock(conversation_id);
//   auto row = co_await read(conversation_id);  // held across co_await
//   co_await write(conversation_id, change(row));
//   // released when the guard goes
//
// - A key's entry exists while somebody holds or waits for its lock, and is
//   removed with the last of them, so the table holds only keys in use.
// - Fairness and cancellation are the mutex's: a cancelled waiter gives up
//   its place and the key's lock passes on.
// - The keys are taken as given: a caller that wants two spellings to meet
//   folds them before locking.
//
// Thread-safe: lock may run on any threads, and a guard may be released on
// any thread. The table's own thread lock is never held while a coroutine
// waits. A guard may outlive the KeyedMutex object.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "mirbex/common/async/mutex.hpp"

namespace mirbex::common::async {

template <class Key, class Compare = std::less<>>
class KeyedMutex {
  struct Node {
    Mutex mutex;
    std::size_t users = 0;  // holders and waiters; the entry goes at 0
  };
  struct Table {
    std::mutex mutex;
    std::map<Key, std::shared_ptr<Node>, Compare> nodes;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : table_(std::move(other.table_)),
          key_(std::move(other.key_)),
          node_(std::move(other.node_)),
          held_(std::move(other.held_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        table_ = std::move(other.table_);
        key_ = std::move(other.key_);
        node_ = std::move(other.node_);
        held_ = std::move(other.held_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases now; harmless when nothing is held.
    void release() {
      if (!table_) return;
      held_.release();
      {
        std::lock_guard hold(table_->mutex);
        if (--node_->users == 0) table_->nodes.erase(key_);
      }
      node_.reset();
      table_.reset();
    }
    bool owns_lock() const { return held_.owns_lock(); }

   private:
    friend class KeyedMutex;
    Guard(std::shared_ptr<Table> table, Key key, std::shared_ptr<Node> node)
        : table_(std::move(table)), key_(std::move(key)), node_(std::move(node)) {}
    std::shared_ptr<Table> table_;
    Key key_{};
    std::shared_ptr<Node> node_;
    Mutex::Guard held_;
  };

  KeyedMutex() : table_(std::make_shared<Table>()) {}
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits its turn on `key`, then holds that key's lock until the guard goes.
  boost::asio::awaitable<Guard> lock(Key key) {
    std::shared_ptr<Node> node;
    {
      std::lock_guard hold(table_->mutex);
      auto& slot = table_->nodes[key];
      if (!slot) slot = std::make_shared<Node>();
      ++slot->users;
      node = slot;
    }
    // From here the guard counts this waiter as a user: a cancelled wait
    // drops the count with the guard.
    Guard guard(table_, std::move(key), node);
    Mutex::Guard held;
    held = co_await node->mutex.lock();
    guard.held_ = std::move(held);
    co_return std::move(guard);
  }

  // Holders and waiters of `key` right now (for tests and diagnostics).
  std::size_t users(const Key& key) const {
    std::lock_guard hold(table_->mutex);
    auto it = table_->nodes.find(key);
    return it == table_->nodes.end() ? 0 : it->second->users;
  }
  // Keys held or waited for right now (for tests and diagnostics).
  std::size_t size() const {
    std::lock_guard hold(table_->mutex);
    return table_->nodes.size();
  }

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace mirbex::common::async
