#pragma once
// The shell's blocking work (the checks of a path, the judgment of a file,
// the lookups of launchers and desktop entries, a launch's start) runs on
// the blocking pool in at most kBlockingLanes calls at a time: however many
// open requests come at once, and however long one of them takes, the
// other routes (the file routes' reads above all) keep the rest of the pool.
// A call waits its turn in a lane without holding a thread.
//
//   auto look = [&] { return desktop_entry_installed(id, desktop); };
//   const bool installed = co_await detail::in_blocking_lane(look);

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <type_traits>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/run_blocking.hpp"

namespace mirbex::shell::detail {

inline constexpr std::size_t kBlockingLanes = 2;

// A lane of the process's, held until the guard goes: a free one at once,
// else the next in turn.
boost::asio::awaitable<common::async::Mutex::Guard> blocking_lane();

// Calls in the blocking lanes right now (for tests).
std::size_t blocking_lanes_held();

template <class F>
auto in_blocking_lane(F& fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  const auto lane = co_await blocking_lane();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await common::async::run_blocking(fn);
  } else {
    co_return co_await common::async::run_blocking(fn);
  }
}

}  // namespace mirbex::shell::detail
