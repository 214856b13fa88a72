#include "mirbex/common/async/first_to_end.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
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

}  // namespace

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::monostate, std::monostate> ended;
  try {
    ended = co_await (std::move(first) || std::move(second));
  } catch (const asio::multiple_exceptions& all) {
    rethrow_first(all);
  }
  co_return ended.index();
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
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

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> first, asio::awaitable<void> second,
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

}  // namespace mirbex::common::async
