#include "mirbex/common/async/first_to_end.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

namespace asio = boost::asio;

namespace mirbex::common::async {

namespace {

// The pieces run at once, each spawned on the caller's executor, in one
// group (not the operators' nesting, which adds a race and a spawn for every
// piece past the second, held for as long as the race lasts): the first to
// end without a failure wins and the others are cancelled and waited for;
// when every one failed, the first failure comes out.
template <class... Pieces>
asio::awaitable<std::size_t> race(Pieces... pieces) {
  const auto executor = co_await asio::this_coro::executor;
  auto ended = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, std::move(pieces), asio::deferred)...)
                   .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  const auto failures = std::apply(
      [](const auto& /*order*/, const auto&... failed) {
        return std::array<std::exception_ptr, sizeof...(Pieces)>{failed...};
      },
      ended);
  const auto& order = std::get<0>(ended);
  for (const std::size_t piece : order)
    if (!failures[piece]) co_return piece;
  std::rethrow_exception(failures[order[0]]);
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
