#include "mirbex/common/async/run_blocking.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "async/thread_name.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

const ComponentLogger pool_logger{"mirbex_common::runtime"};

// An elastic pool: a job that finds no idle thread starts one (up to the
// limit); a thread that waited `idle_limit` for work ends. Asio's thread_pool
// keeps a fixed number of threads for the life of the process, which an idle
// server does not need.
struct Pool {
  const char* name = "mirbex-blocking";
  // Its threads run only on a CPU that nothing else wants (SCHED_IDLE).
  bool idle_priority = false;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable settled;  // no job queued or running any more
  std::deque<std::move_only_function<void()>> jobs;
  unsigned running = 0;  // jobs taken from the queue and not ended yet
  unsigned threads = 0;  // alive
  unsigned idle = 0;     // waiting for a job
  unsigned limit = std::max(4u, 2 * allowed_cpu_count());
  std::chrono::milliseconds idle_limit{5000};
  std::uint64_t limit_changes = 0;
};

// Never freed: pool threads are detached and may still finish a job while the
// process exits.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

// The pool of work that must never take a CPU from other work: one thread,
// at idle priority.
Pool& idle_pool() {
  static Pool* const instance = [] {
    auto* p = new Pool();
    p->name = "mirbex-release";
    p->idle_priority = true;
    p->limit = 1;
    return p;
  }();
  return *instance;
}

// Takes the next queued job and runs it with the lock released; false when
// the queue is empty.
bool run_next_job(Pool& p, std::unique_lock<std::mutex>& lock) {
  if (p.jobs.empty()) return false;
  auto job = std::move(p.jobs.front());
  p.jobs.pop_front();
  ++p.running;
  lock.unlock();
  try {
    job();
  } catch (const std::exception& e) {
    pool_logger()->error("blocking job failed error={}", e.what());
  } catch (...) {
    pool_logger()->error("blocking job failed error=unknown exception");
  }
  job = nullptr;  // its captures go here, before the lock is taken again
  lock.lock();
  if (--p.running == 0 && p.jobs.empty()) p.settled.notify_all();
  return true;
}

void pool_thread(Pool& p) {
  detail::name_this_thread(p.name);
  if (p.idle_priority) {
    // A thread may always lower its own priority; it never raises it again
    // (that would need a privilege), so the pool keeps these threads apart.
    const sched_param param{};
    if (const int failed = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param); failed != 0)
      pool_logger()->warn("idle-priority thread keeps its priority errno={}", failed);
  }
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (run_next_job(p, lock)) continue;
    ++p.idle;
    // A new idle limit wakes the thread, which then waits anew under it.
    const std::uint64_t limit_seen = p.limit_changes;
    const bool woken = p.wake.wait_for(
        lock, p.idle_limit, [&p, limit_seen] { return !p.jobs.empty() || p.limit_changes != limit_seen; });
    --p.idle;
    if (!woken) break;
  }
  --p.threads;
}

void post_to(Pool& p, std::move_only_function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(p.mutex);
    p.jobs.push_back(std::move(job));
    if (p.jobs.size() > p.idle && p.threads < p.limit) {
      ++p.threads;
      start = true;
    }
  }
  if (start) {
    try {
      std::thread([&p] { pool_thread(p); }).detach();
    } catch (const std::system_error& e) {
      pool_logger()->error("blocking pool thread could not start error={}", e.what());
      std::unique_lock lock(p.mutex);
      --p.threads;
      if (p.threads == 0) {
        // Nobody would ever run the queued jobs: run them here rather than
        // leave their callers waiting for good.
        while (run_next_job(p, lock)) {
        }
      }
      return;
    }
  }
  p.wake.notify_one();
}

}  // namespace

void post_blocking(std::move_only_function<void()> job) { post_to(pool(), std::move(job)); }

void post_at_idle_priority(std::move_only_function<void()> job) { post_to(idle_pool(), std::move(job)); }

bool settle_blocking_pool(std::chrono::milliseconds limit) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.settled.wait_for(lock, limit, [&p] { return p.running == 0 && p.jobs.empty(); });
}

unsigned blocking_pool_limit() {
  std::lock_guard lock(pool().mutex);
  return pool().limit;
}

unsigned blocking_pool_threads() {
  std::lock_guard lock(pool().mutex);
  return pool().threads;
}

void set_blocking_idle_limit(std::chrono::milliseconds limit) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    p.idle_limit = limit;
    ++p.limit_changes;
  }
  p.wake.notify_all();
}

namespace detail {

namespace {
using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

// What resumes the caller; owned by the job until it is posted back.
struct Completion {
  Handler handler;
  asio::executor_work_guard<asio::any_io_executor> work;
};

void start_job(std::move_only_function<void()> job, asio::any_io_executor caller, Handler handler) {
  auto presence = presence_of(caller);
  // Keep the caller's executor busy while the job runs elsewhere.
  auto completion =
      std::make_unique<Completion>(Completion{std::move(handler), asio::make_work_guard(caller)});
  post_blocking(
      [job = std::move(job), presence = std::move(presence), completion = std::move(completion)]() mutable {
        std::exception_ptr error;
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        job = nullptr;  // release captured state on the pool, before resuming
        // Held until the completion is in the context's hands: the context's
        // destruction waits here, and once it has begun nothing is posted.
        std::lock_guard lock(presence->mutex);
        if (presence->gone_here()) {
          // The caller's context was destroyed while the job ran: its coroutine
          // can be neither resumed nor destroyed any more, so it is left as is.
          (void)completion.release();
          return;
        }
        // The guard travels with the completion: released on the caller's side,
        // never here after the caller may already have finished. So does the
        // exception: a copy kept here would be let go on this thread while the
        // caller reads it, and whichever let go last would free it, an order
        // kept only by the C++ runtime's own count, which no tool follows.
        auto executor = completion->work.get_executor();
        asio::post(executor, [completion = std::move(completion), error = std::move(error)]() mutable {
          std::move(completion->handler)(std::move(error));
        });
      });
}

// A named initiation object (not a lambda temporary inside a co_await
// expression).
struct JobInitiation {
  std::move_only_function<void()> job;

  template <class H>
  void operator()(H&& handler) {
    asio::any_io_executor caller = asio::get_associated_executor(handler);
    start_job(std::move(job), std::move(caller), Handler(std::forward<H>(handler)));
  }
};
}  // namespace

asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      JobInitiation{std::move(job)}, asio::use_awaitable);
}

}  // namespace detail
}  // namespace mirbex::common::async
