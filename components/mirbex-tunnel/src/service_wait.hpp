// Waiting for a piece of work with a time limit: the work runs on a task of
// its own and is cancelled when the limit passes first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "mirbex/common/async/task.hpp"

namespace mirbex::tunnel::detail {

template <class T>
boost::asio::awaitable<void> into_slot(std::shared_ptr<std::optional<T>> slot,
                                       boost::asio::awaitable<T> work) {
  T value = co_await std::move(work);
  slot->emplace(std::move(value));
}

// `work`'s result, or none when it did not end within `limit`.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::milliseconds limit, const char* name) {
  auto slot = std::make_shared<std::optional<T>>();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto task = common::async::spawn(executor, into_slot<T>(slot, std::move(work)), name);
  std::optional<common::async::TaskOutcome> ended;
  ended = co_await task.join_for(limit);
  if (!ended) {
    task.cancel();
    static_cast<void>(co_await task.join());
    co_return std::nullopt;
  }
  co_return std::move(*slot);
}

inline boost::asio::awaitable<bool> done_after(boost::asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

// Whether `work` ended within `limit`.
inline boost::asio::awaitable<bool> ended_within(boost::asio::awaitable<void> work,
                                                 std::chrono::milliseconds limit, const char* name) {
  std::optional<bool> done;
  done = co_await within<bool>(done_after(std::move(work)), limit, name);
  co_return done.value_or(false);
}

}  // namespace mirbex::tunnel::detail
