#pragma once
// The outcome of a write that the users of what it writes wait for: a key
// made at a start, whose write runs beside the serving, is used only once it
// is on the disk.
//
//   auto saved = std::make_shared<DurableWrite>();
//   tasks.spawn(write_and_settle(key, saved));      // saved->succeed() or fail(why)
//   ...
//   auto ready = co_await saved->wait();            // every use, first
//   if (!ready) return refuse(ready.error());
//
// - Pending until the writer settles it, once: done, or failed with its
//   error. A second settle changes nothing, so a failed write is never
//   taken for done later.
// - wait() returns at once once settled; otherwise it waits for the
//   settle. Thread-safe: settle and wait on any threads.
// - A writer holds a DurableWriter for as long as it writes (a local of
//   the writing coroutine): one that ends without settling (a cancelled
//   task, an early return) settles the write failed with the text it was
//   given, so a wait never outlasts its writer.
//
//   const DurableWriter writing(saved, "the server stopped before the key was written");

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async {

class DurableWrite {
 public:
  using Outcome = std::expected<void, std::string>;

  // One that was settled done from the start: what it guards needed no
  // write (read from the disk, or given from outside).
  static std::shared_ptr<DurableWrite> done_already() {
    auto write = std::make_shared<DurableWrite>();
    write->succeed();
    return write;
  }

  void succeed() { settle(Outcome{}); }
  void fail(std::string error) { settle(std::unexpected(std::move(error))); }

  bool pending() const { return !settled_.is_set(); }
  // The outcome once settled; nothing while pending.
  std::optional<Outcome> outcome() const {
    std::lock_guard hold(mutex_);
    return outcome_;
  }

  // Coroutines waiting in wait() now (for tests).
  std::size_t waiting() { return settled_.waits().waiting(); }

  boost::asio::awaitable<Outcome> wait() {
    if (pending()) co_await settled_.wait();
    co_return *outcome();
  }

 private:
  void settle(Outcome outcome) {
    {
      std::lock_guard hold(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    settled_.set();
  }

  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;  // guarded by mutex_
  Event settled_;
};

// The writer's side of a DurableWrite: settles it failed with `unfinished`
// when it ends while the write is still pending.
class DurableWriter {
 public:
  DurableWriter(std::shared_ptr<DurableWrite> write, std::string unfinished)
      : write_(std::move(write)), unfinished_(std::move(unfinished)) {}
  ~DurableWriter() {
    if (write_->pending()) write_->fail(std::move(unfinished_));
  }
  DurableWriter(const DurableWriter&) = delete;
  DurableWriter& operator=(const DurableWriter&) = delete;

 private:
  std::shared_ptr<DurableWrite> write_;
  std::string unfinished_;
};

}  // namespace mirbex::common::async
