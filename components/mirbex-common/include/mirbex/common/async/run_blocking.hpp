#pragma once
// Blocking work (password hashing, large file and archive work, git, long SQL
// such as migrations) runs on the blocking pool, never on a runtime or HTTP
// worker thread. Name the callable first, then await it:
//
//   auto hash_password = [pw = std::move(pw)] { return bcrypt(pw); };
//   auto hash = co_await run_blocking(hash_password);
//
// `co_await run_blocking([..] {..})` does not compile, on purpose (GCC 12
// rule 1, task.hpp: the lambda temporary's captures would be freed twice).
// The callable is therefore taken by non-const
// lvalue reference; it stays in the awaiting coroutine's frame and is called
// once, on a pool thread, while that coroutine is suspended.
//
// The awaiting coroutine is resumed on its own executor afterwards. An
// exception thrown by the callable is rethrown in the awaiting coroutine;
// functions that report failures as std::expected simply return it. A job
// cannot be interrupted: a cancelled caller still waits for its job to end,
// so keep jobs short or give them a stop flag of their own. A job whose
// caller's execution context is destroyed while it runs still ends, but then
// touches nothing of that context: its caller is neither resumed nor
// destroyed (the coroutine frame is left behind).
//
// The pool starts a thread when a job finds none idle, up to
// blocking_pool_limit(), and a thread that has had nothing to do for a few
// seconds ends (the thread model is in runtime.hpp).
//
// A large buffer that a waiting reader's road ends with (a request's text
// after its answer came) is let go at idle priority, not on the way:
//
//   release_off_the_way(std::move(request_text));   // returns at once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace mirbex::common::async {

// Runs `job` on a blocking-pool thread; returns at once. An exception that
// escapes `job` is logged and dropped.
void post_blocking(std::move_only_function<void()> job);

// Waits until no job is queued or running, at most `limit`; true when none is
// left. For the end of a process: pool threads are detached, and a job still
// running when the process exits would meet the program's static objects
// destroyed under it. The release thread's jobs (post_at_idle_priority) are
// not waited for: they only give memory back.
bool settle_blocking_pool(std::chrono::milliseconds limit);

// Threads the pool may run at once: twice the allowed CPUs, at least 4.
unsigned blocking_pool_limit();
// Pool threads alive right now, idle ones included (for tests and diagnostics).
unsigned blocking_pool_threads();
// How long an idle pool thread waits for work before it ends (5 seconds
// unless changed; tests shorten it).
void set_blocking_idle_limit(std::chrono::milliseconds limit);

// Runs `job` on the release thread ("mirbex-release"), which runs at idle
// priority (SCHED_IDLE): only on a CPU that no other thread of the machine
// wants, and never in the place of one that has work. For work whose only
// outcome is resources given back, which nobody waits for; a job that
// escapes with an exception is logged. Returns at once.
void post_at_idle_priority(std::move_only_function<void()> job);

// Destroys `value` on the release thread; returns at once.
template <class T>
requires std::is_nothrow_move_constructible_v<T>
void destroy_at_idle_priority(T value) {
  post_at_idle_priority([held = std::move(value)]() mutable { const T gone = std::move(held); });
}

// The size from which freeing a block hands its pages back to the system:
// the server has glibc map blocks of 256 KiB or more (the HTTP server's heap
// settings), and unmapping one costs tens of microseconds a megabyte. A
// smaller block goes back to the heap at little cost, less than the wake of
// another thread.
inline constexpr std::size_t kLargeRelease = 256 * 1024;

// Lets go of `text` on the release thread when it holds kLargeRelease bytes
// or more, here otherwise. A blocking-pool thread woken for it took the CPU
// of the thread that had just handed it over (a woken thread is put beside
// its waker) while other CPUs idled, and unmapped the pages right on that
// thread's way; at idle priority it waits for a CPU with nothing to do.
inline void release_off_the_way(std::string text) {
  if (text.capacity() >= kLargeRelease) destroy_at_idle_priority(std::move(text));
}

namespace detail {
// Runs `job` on the blocking pool and resumes the caller on its executor;
// rethrows what `job` threw.
boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job);
}  // namespace detail

template <class F>
requires std::invocable<F&> &&(!std::is_const_v<F>)auto run_blocking(F& fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = [&fn] { fn(); };
    co_await detail::run_on_blocking_pool(std::move(job));
  } else {
    std::optional<R> result;
    std::move_only_function<void()> job = [&fn, &result] { result.emplace(fn()); };
    co_await detail::run_on_blocking_pool(std::move(job));
    co_return std::move(*result);
  }
}

}  // namespace mirbex::common::async
