#include "mirbex/common/async/run_blocking.hpp"

#include "mirbex/common/async/runtime.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

namespace asio = boost::asio;

namespace mirbex::common::async {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(2u, allowed_cpu_count()));
  return pool;
}

namespace detail {

namespace {
using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

void start_job(std::move_only_function<void()> job, asio::any_io_executor caller, Handler handler) {
  // Keep the caller's executor busy while the job runs elsewhere.
  auto work = asio::make_work_guard(caller);
  asio::post(blocking_pool(),
             [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
               std::exception_ptr error;
               try {
                 job();
               } catch (...) {
                 error = std::current_exception();
               }
               job = nullptr;  // release captured state on the pool, before resuming
               // The guard travels with the completion: released on the caller's side,
               // never here after the caller may already have finished.
               auto executor = work.get_executor();
               asio::post(executor, [handler = std::move(handler), error, work = std::move(work)]() mutable {
                 std::move(handler)(error);
               });
             });
}
}  // namespace

namespace {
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
