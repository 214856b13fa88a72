#pragma once
// Blocking work (password hashing, large file and archive work, long SQL) runs
// on one shared thread pool:
//
//   auto hash = co_await run_blocking([pw = std::move(pw)] { return bcrypt(pw); });
//
// The awaiting coroutine is resumed on its own executor afterwards. An
// exception thrown by `fn` is rethrown in the awaiting coroutine; functions
// that report failures as std::expected simply return it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirbex::common::async {

// The one pool for blocking work (one thread per allowed CPU, at least 2).
boost::asio::thread_pool& blocking_pool();

namespace detail {
// Runs `job` on the blocking pool and resumes the caller on its executor;
// rethrows what `job` threw.
boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job);
}  // namespace detail

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The jobs are named: GCC 12 destroys a lambda temporary written inside a
  // co_await expression twice.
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
