#include "mirbex/common/async/first_to_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

// Every piece failed: the first failure, out of the operators' wrapping (a
// race of more than two wraps one race's failure in the next).
[[noreturn]] void rethrow_first(const asio::multiple_exceptions& all) {
  std::exception_ptr first = all.first_exception();
  for (;;) {
    try {
      std::rethrow_exception(first);
    } catch (const asio::multiple_exceptions& wrapped) {
      first = wrapped.first_exception();
    }
  }
}

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate> ended;
  try {
    ended = co_await (std::move(first) || std::move(second));
  } catch (const asio::multiple_exceptions& all) {
    rethrow_first(all);
  }
  co_return ended.index();
}

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second,
                                  asio::awaitable<void> third) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate, std::monostate> ended;
  try {
    ended = co_await (std::move(first) || std::move(second) || std::move(third));
  } catch (const asio::multiple_exceptions& all) {
    rethrow_first(all);
  }
  co_return ended.index();
}

asio::awaitable<std::size_t> race(asio::awaitable<void> first, asio::awaitable<void> second,
                                  asio::awaitable<void> third, asio::awaitable<void> fourth) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate, std::monostate, std::monostate> ended;
  try {
    ended = co_await (std::move(first) || std::move(second) || std::move(third) || std::move(fourth));
  } catch (const asio::multiple_exceptions& all) {
    rethrow_first(all);
  }
  co_return ended.index();
}

// Whether `executor` is the context's own (not a strand over it): a
// coroutine spawned on the context itself, such as the program's main task
// or a blocking wait's, resumes on any of the threads that run it.
template <std::uintptr_t... Bits>
bool context_itself(const asio::any_io_executor& executor, std::integer_sequence<std::uintptr_t, Bits...>) {
  return ((executor.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>() != nullptr) ||
          ...);
}

// A caller on the context itself gets the race on a strand of its own. The
// operators hand a loser's cancel to the executor its piece runs on, and on
// the context itself that ran at once on the winner's thread while the loser
// armed its next wait on another: the cancel was lost (the race never ended)
// or the program crashed. A caller on a strand (every task's) keeps the race
// on that strand, where pieces and cancels take turns already; a strand of
// its own there would take the caller's cancel by a later hand-off that may
// run after the race ended.
// The mark of a context that one thread runs (mark_run_by_one_thread).
struct RunByOneThread final : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit RunByOneThread(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};

asio::awaitable<std::size_t> on_a_strand(asio::awaitable<std::size_t> raced) {
  auto executor = co_await asio::this_coro::executor;
  if (!context_itself(executor, std::make_integer_sequence<std::uintptr_t, 8>{}) ||
      asio::has_service<RunByOneThread>(asio::query(executor, asio::execution::context)))
    co_return co_await std::move(raced);
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(raced), asio::use_awaitable);
}

}  // namespace

void mark_run_by_one_thread(asio::io_context& context) {
  if (!asio::has_service<RunByOneThread>(context)) asio::make_service<RunByOneThread>(context);
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second) {
  co_return co_await on_a_strand(race(std::move(first), std::move(second)));
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
                                          asio::awaitable<void> third) {
  co_return co_await on_a_strand(race(std::move(first), std::move(second), std::move(third)));
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
                                          asio::awaitable<void> third, asio::awaitable<void> fourth) {
  co_return co_await on_a_strand(
      race(std::move(first), std::move(second), std::move(third), std::move(fourth)));
}

}  // namespace mirbex::common::async
