#pragma once
// Waiting for a known number of jobs that finish on other threads or tasks.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <mutex>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::engine_skills {

class CompletionCount {
 public:
  explicit CompletionCount(std::size_t pending) : pending_(pending) {}
  // One job is done.
  void done() {
    {
      std::lock_guard lock(mutex_);
      --pending_;
    }
    waits_.notify_all();
  }
  // Completes once every job is done.
  boost::asio::awaitable<void> wait_all() {
    for (;;) {
      const auto seen = waits_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (pending_ == 0) co_return;
      }
      co_await waits_.wait(seen);
    }
  }

 private:
  std::mutex mutex_;
  std::size_t pending_;
  common::async::WaitSet waits_;
};

}  // namespace mirbex::engine_skills
