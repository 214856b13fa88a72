#pragma once
// The asynchronous runtime of the process: one io_context run by one thread
// per core (at least 2).
//
//   Runtime runtime;                       // threads start at once
//   int code = runtime.block_on(async_main(...));
//   runtime.stop();                        // also done by the destructor

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace mirbex::common::async {

// The CPUs this process may run on (its affinity mask), at least 1. Thread
// counts follow this, never the machine's count.
unsigned allowed_cpu_count();

class Runtime {
 public:
  // `threads` 0: one per core, at least 2.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *context_; }
  boost::asio::any_io_executor executor() { return context_->get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the runtime and waits for its result on the calling thread
  // (which must not be one of the runtime's threads). Rethrows its exception.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(*context_, std::move(task), boost::asio::use_future).get();
  }

  // Ends the threads once the pending handlers ran out or at once when
  // `force`; waits for them. Idempotent.
  void stop(bool force = true);

  static unsigned default_thread_count();

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace mirbex::common::async
