#include "mirbex/common/async/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <future>
#include <optional>

#include "async/thread_name.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

const ComponentLogger runtime_logger{"mirbex_common::runtime"};

// Runs the context until it is stopped or runs out of work; a handler that
// lets an exception escape is logged and the thread goes on.
void run_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      runtime_logger()->error("runtime handler failed error={}", e.what());
    } catch (...) {
      runtime_logger()->error("runtime handler failed error=unknown exception");
    }
  }
}

}  // namespace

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

unsigned Runtime::shared_thread_count() { return 2; }

Runtime::Runtime(unsigned threads) {
  const unsigned n = threads == 0 ? default_thread_count() : threads;
  // The concurrency hint counts the threads of its own and one more that may
  // join through run_main.
  context_ = std::make_unique<asio::io_context>(static_cast<int>(n + 1));
  guard_ = std::make_unique<Guard>(*context_);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([ctx = context_.get()] {
      detail::name_this_thread("mirbex-runtime");
      run_context(*ctx);
    });
  }
}

Runtime::~Runtime() {
  stop(true);
  // What ends on another thread from now on leaves the context alone: its
  // strands shut down before its presence does (context_presence.hpp).
  end_presence(*context_);
}

void Runtime::run_main(asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::io_context& context = *context_;
  asio::co_spawn(context, std::move(task), [&failure, &context](std::exception_ptr error) {
    failure = std::move(error);
    context.stop();
  });
  run_context(context);
  stop(true);  // joins the other threads: what they wrote is visible here
  if (failure) std::rethrow_exception(failure);
}

void detail::throw_task_not_ended() { throw std::future_error(std::future_errc::broken_promise); }

// The promise travels with the completion handler, so that a task dropped
// unfinished with its event loop breaks it instead of leaving the caller
// waiting.
void detail::spawn_and_wait(asio::io_context& context, asio::awaitable<void> task) {
  std::promise<void> ended;
  auto done = ended.get_future();
  asio::co_spawn(context, std::move(task), [ended = std::move(ended)](std::exception_ptr error) mutable {
    if (error) {
      ended.set_exception(std::move(error));
    } else {
      ended.set_value();
    }
  });
  done.get();
}

void detail::spawn_and_run(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task),
                 [&failure](std::exception_ptr error) { failure = std::move(error); });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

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
