#pragma once
// A step with a time limit (a dial, a handshake, an answer), beside
// wait_within (an event with a limit):
//
//   const bool in_time = co_await within(clock, 5s, handshake(conn));
//   if (!in_time) ...;                                            // too late
//
//   std::optional<std::expected<Rows, DbError>> rows;
//   rows = co_await result_within(nullptr, 5s, read_rows(db));
//   if (!rows) ...;                                               // too late
//
// - within: awaits `work` raced against a time limit on `clock` (null: the
//   real one): true when `work` ended in time, false when the limit passed
//   first (`work` is then cancelled and waited for). `work` keeps its
//   result in a place of the caller's.
// - result_within: within for work with a result: the result when `work`
//   ended in time, none when the limit passed first (also when the work
//   answered its cancellation with a result).
// - Cancelled as a whole, each ends with operation_aborted.
// - A `work` that fails (an exception) before the limit ends the race: its
//   failure comes out of within (and result_within) as itself, never as a
//   "too late" after the whole limit. A failure after the limit passed (the
//   work answering its cancellation) is dropped: the answer is "too late".
// - The one home of "within a limit": scripts/tidy.sh refuses a second one
//   (a task spawned and joined with a limit, and any race of works by
//   first_to_end, a clock's sleep or a timer's wait among them or not,
//   outside the functions its first_to_end_allowed lists with their
//   reasons).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/first_to_end.hpp"

namespace mirbex::common::async {

boost::asio::awaitable<bool> within(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> work);

// The result goes through a place of this frame: the race itself
// (within) runs work without a result.
template <class T>
boost::asio::awaitable<std::optional<T>> result_within(std::shared_ptr<Clock> clock,
                                                       std::chrono::steady_clock::duration limit,
                                                       boost::asio::awaitable<T> work) {
  std::optional<T> out;
  auto storing = keeping(std::move(work), out);
  bool in_time = false;
  in_time = co_await within(std::move(clock), limit, std::move(storing));
  // Work that answers its cancellation with a result (a request that
  // reports the abort as its failure) is still too late.
  if (!in_time) out.reset();
  co_return out;
}

}  // namespace mirbex::common::async
