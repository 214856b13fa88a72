#include "mirbex/common/async/first_to_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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

// The race runs on a strand of its own over the caller's executor. The
// operators hand a loser's cancel to the executor its piece runs on; where
// that is a context that several threads run (a coroutine of the program's
// main task, not a task of its own), the cancel ran at once on the winner's
// thread while the loser armed its next wait on another, and was lost now
// and then: the race never ended. On one strand the pieces and their
// cancels take turns.
asio::awaitable<std::size_t> on_a_strand(asio::awaitable<std::size_t> raced) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace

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
