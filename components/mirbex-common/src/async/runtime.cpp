#include "mirbex/common/async/runtime.hpp"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <optional>

namespace asio = boost::asio;

namespace mirbex::common::async {

struct Runtime::Guard {
  explicit Guard(asio::io_context& c) : work(asio::make_work_guard(c)) {}
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

unsigned allowed_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned Runtime::default_thread_count() { return std::max(2u, allowed_cpu_count()); }

Runtime::Runtime(unsigned threads) {
  const unsigned n = threads == 0 ? default_thread_count() : threads;
  context_ = std::make_unique<asio::io_context>(static_cast<int>(n));
  guard_ = std::make_unique<Guard>(*context_);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([ctx = context_.get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A handler let an exception escape: log it and keep the thread.
          spdlog::error("runtime handler failed error={}", e.what());
        } catch (...) {
          spdlog::error("runtime handler failed error=unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(true); }

void Runtime::stop(bool force) {
  if (guard_) {
    guard_->work.reset();
    guard_.reset();
  }
  if (force) context_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace mirbex::common::async
