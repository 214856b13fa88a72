#pragma once
// A range of operations run at once and awaited together (a kill for each
// agent of a team, a probe for each model), as Asio's ranged parallel group
// does, with the same result:
//
//   std::vector<Op> kills;                    // co_spawn(executor, kill(id), asio::deferred) each
//   ...
//   auto [order, failures] = co_await every_one(std::move(kills));
//
// The group starts its operations one after another and reads its range
// once more when it has started the last; an operation that ends at once on
// another thread of the caller's context can end the whole group first, and
// the caller, resumed there, frees the range under the start. The group is
// awaited on a strand of its own: its end waits until the start is done.
// Cancelling the caller cancels every operation. A condition of the group's
// (every_one(ops, condition)) ends it earlier, as the group's own does,
// cancelling the rest.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace mirbex::common::async {

namespace detail {

template <class Op, class Condition>
using EveryOneWait = decltype(boost::asio::experimental::make_parallel_group(std::declval<std::vector<Op>>())
                                  .async_wait(std::declval<Condition>(), boost::asio::use_awaitable));

template <class Op, class Condition>
EveryOneWait<Op, Condition> every_one_on_strand(std::vector<Op> ops, Condition condition) {
  co_return co_await boost::asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(std::move(condition), boost::asio::use_awaitable);
}

}  // namespace detail

template <class Op, class Condition = boost::asio::experimental::wait_for_all>
detail::EveryOneWait<Op, Condition> every_one(std::vector<Op> ops, Condition condition = {}) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(
      strand, detail::every_one_on_strand(std::move(ops), std::move(condition)), boost::asio::use_awaitable);
}

}  // namespace mirbex::common::async
