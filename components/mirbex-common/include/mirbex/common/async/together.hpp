#pragma once
// Two awaited calls run at once, each result kept in a place of the caller's:
//
//   std::optional<std::expected<bool, Error>> stored;          // declared first
//   std::optional<std::expected<Options, Error>> options;
//   auto storing = store(row);                                 // named first
//   auto reading = read_options(id);
//   co_await together(std::move(storing), stored, std::move(reading), options);
//   // both ended: *stored and *options hold their results
//
// Both run on the caller's executor and interleave where they wait (a
// database call each, most often), so the caller waits for the slower one
// instead of the sum. together() ends once both have ended. A call that
// throws cancels the other and the exception comes out of together(); its
// result place stays empty. Cancelling the caller cancels both.
//
// The results go to places the caller declared before the await, and the
// calls are named before it (a call whose arguments are aggregates made on
// the spot must not be written in the awaiting statement: GCC 12 rule 1,
// task.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace mirbex::common::async {

namespace detail {

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> work, std::optional<T>* out,
                                         std::exception_ptr* failure) {
  try {
    *out = co_await std::move(work);
  } catch (...) {
    *failure = std::current_exception();
    throw;
  }
}

// Whether `failure` is only the cancellation the other call's failure caused.
inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<void> together(boost::asio::awaitable<A> first, std::optional<A>& first_result,
                                      boost::asio::awaitable<B> second, std::optional<B>& second_result) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr first_failure;
  std::exception_ptr second_failure;
  try {
    co_await (detail::keep_result(std::move(first), &first_result, &first_failure) &&
              detail::keep_result(std::move(second), &second_result, &second_failure));
  } catch (const boost::asio::multiple_exceptions&) {
    // Both failed: one of them, most often, only because the other's failure
    // cancelled it. The cause goes out.
    if (first_failure && !detail::is_cancellation(first_failure)) std::rethrow_exception(first_failure);
    std::rethrow_exception(second_failure ? second_failure : first_failure);
  }
}

// Runs `main` with `helper` beside it (a reader that feeds main's inbox, a
// ticker) and ends when `main` ends, cancelling `helper` and waiting for it;
// a helper that ends first leaves `main` running. An exception of either
// cancels the other and comes out. Both run on the caller's executor.
boost::asio::awaitable<void> alongside(boost::asio::awaitable<void> main,
                                       boost::asio::awaitable<void> helper);

}  // namespace mirbex::common::async
