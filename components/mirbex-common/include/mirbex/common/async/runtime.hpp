#pragma once
// The asynchronous runtime of the process, and the process's thread model.
//
// Where code runs
// - HTTP handlers and WebSocket sessions: on the HTTP server's own worker
//   threads, each running one single-threaded io_context; a connection stays
//   on its worker for its whole life (mirbex/http/server.hpp). A handler never
//   blocks: it awaits services, run_blocking or the database.
// - Services, their background loops (in task groups, task_group.hpp) and the
//   start-up and shutdown sequence: on the shared runtime, one io_context run
//   by shared_thread_count() threads, two whatever the allowed CPUs. Its work
//   waits on sockets, pipes, the database and the blocking pool; a further
//   thread adds only hand-offs between threads, each a wake that costs the
//   waking thread 5-15 us (measured on 15 CPUs: two threads end a turn and a
//   burst of turns sooner, with less CPU, than one per CPU). In the server
//   process the main thread is one of them (Runtime::run_main), so the
//   runtime starts one thread fewer.
// - Blocking work (hashing, file and archive work, git, migrations): on the
//   blocking pool through run_blocking (run_blocking.hpp). The login shell
//   asked for PATH at start-up also runs there, for at most its 3 s limit. Its threads start
//   on demand, up to blocking_pool_limit(), and end after a few idle seconds,
//   so an idle server has none. Freeing a large block that nobody waits for
//   (a model request's text after its answer) runs on the one release thread
//   of that pool's kind, at idle priority (post_at_idle_priority): it never
//   takes a CPU that another thread wants.
// - SQL of repositories: on the database's own executor (one thread), never on
//   an HTTP worker or a runtime thread, so that a writer waiting on a lock
//   stalls no request.
// - Log output: one writer thread for standard output, fed by a bounded queue;
//   the thread that logs only formats and queues the line (log.hpp).
// - Child processes: started by one spawner thread, which lives as long as a
//   child it started does, since a child's parent-death signal follows the
//   thread that started it (child_process.hpp).
//
// Thread counts follow the CPUs the process may use (allowed_cpu_count(), its
// affinity mask), never the machine's core count. Each long-lived thread
// names itself by its role (thread_name.hpp); the budget of an idle server
// allowed 2 CPUs (`taskset -c 0,1`), at most 14 threads, by name:
// clang-format off
//   mirbex-core      main thread, running the runtime           1
//   mirbex-runtime   further runtime thread                     1   shared_thread_count() - 1
//   mirbex-http      HTTP workers                               2   one per allowed CPU, at least 2
//   mirbex-http-acc  HTTP accept loop                           1   with two workers or more
//   mirbex-db        database executor                          1   +1 mirbex-db-ckpt from the log's first
//                                                                   checkpoint
//   mirbex-log       standard output writer                     1
//   mirbex-logfiles  daily log file writer                      1   both files, backend and engine
//   mirbex-access    access events into log lines               1   off the request's thread
//   mirbex-guide     guide MCP server worker                    1   its own loopback HTTP server
//   mirbex-blocking  blocking pool                              0   up to blocking_pool_limit() while busy
//   mirbex-spawn     starts child processes                     1   while a child it started runs
//                                                                   (the server's keeper always does)
//   mirbex-stop      the bound of the server's stop             1   waits for its first signal
//                                                                   (app bootstrap/stop_bound.hpp)
//   mirbex-release   large blocks let go, SCHED_IDLE            0   +1 while one waits, ends when idle
//   mirbex-http-cli  outgoing HTTP client's own event loop      0   +1 from the first request awaited on
//                                                                   no io_context's executor (none of
//                                                                   the server's own)
//   mirbex-guard     notices of the data folder's top           1   from the file service's start, which
//                                                                   records the guarded files before a
//                                                                   mount can cover one
//                                                                   (file/src/data_folder_guard/guarded_tops.hpp)
//   total                                                      13
// clang-format on
// Otherwise the outgoing HTTP client has no thread of its own: libcurl runs
// on the event loop of the io_context that awaits a request
// (mirbex/http/client.hpp).
// Anything further needs a place in this table first.
//
// Use:
//   Runtime runtime(Runtime::shared_thread_count() - 1);
//   runtime.run_main(async_main(...));     // the main thread joins in
//
//   Runtime runtime(2);                    // tests: two threads of its own
//   auto value = runtime.block_on(task()); // the caller waits

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirbex::common::async {

namespace detail {

// What a task that is waited for from outside its event loop ended with:
// its value (none for void) or its exception.
// A task that never ended (its event loop ran out of work while it waited
// on something else) is a std::future_error, as a broken promise is.
[[noreturn]] void throw_task_not_ended();

template <class T>
struct WaitedOutcome {
  std::optional<T> value;
  std::exception_ptr error;
  T take() {
    if (error) std::rethrow_exception(error);
    if (!value) throw_task_not_ended();
    return std::move(*value);
  }
};
template <>
struct WaitedOutcome<void> {
  bool ended = false;
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
    if (!ended) throw_task_not_ended();
  }
};

// Runs `task` and keeps how it ended in `outcome`. The waits below then
// spawn one kind of task whatever T is: the spawn and its completion are
// compiled once, in runtime.cpp, instead of once per result type in every
// caller.
template <class T>
boost::asio::awaitable<void> keep_outcome(boost::asio::awaitable<T> task, WaitedOutcome<T>& outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.ended = true;
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
}

// Spawns `task` on `context` and waits on the calling thread until it ended.
void spawn_and_wait(boost::asio::io_context& context, boost::asio::awaitable<void> task);
// Spawns `task` on `context` and runs the context on the calling thread until
// it runs out of work.
void spawn_and_run(boost::asio::io_context& context, boost::asio::awaitable<void> task);

}  // namespace detail

// Runs `task` on `context`, which threads other than the caller run, and
// waits for its result on the calling thread. Rethrows its exception.
template <class T>
T wait_on(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  detail::WaitedOutcome<T> outcome;
  detail::spawn_and_wait(context, detail::keep_outcome(std::move(task), outcome));
  return outcome.take();
}

// The CPUs this process may run on (its affinity mask), at least 1. Thread
// counts follow this, never the machine's count.
unsigned allowed_cpu_count();

class Runtime {
 public:
  // Starts `threads` threads of its own (0: default_thread_count()).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *context_; }
  boost::asio::any_io_executor executor() { return context_->get_executor(); }
  // Threads of its own (a thread inside run_main not counted).
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `task` on the runtime and waits for its result on the calling thread
  // (which must not be one of the runtime's threads). Rethrows its exception.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return wait_on(*context_, std::move(task));
  }

  // Runs `task` with the calling thread as one more runtime thread until the
  // task ends, then stops the runtime (stop(true)): handlers still pending
  // are dropped with the io_context. Rethrows the task's exception. Once per
  // runtime.
  void run_main(boost::asio::awaitable<void> task);

  // Ends the threads once the pending handlers ran out or at once when
  // `force`; waits for them. Idempotent.
  void stop(bool force = true);

  // One thread per allowed CPU, at least 2 (the HTTP server's workers; a
  // Runtime made with 0 threads).
  static unsigned default_thread_count();
  // Threads that run the shared runtime of the server process: 2, whatever
  // the allowed CPUs (see the thread model above).
  static unsigned shared_thread_count();

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> context_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace mirbex::common::async
