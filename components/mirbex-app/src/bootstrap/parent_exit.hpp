#pragma once
// The parent-exit watch: the desktop client passes its process id as
// --parent-pid, and the backend ends when that process is gone (this
// process's parent id is no longer it).

#include <boost/asio/awaitable.hpp>
#include <cstdint>

namespace mirbex::app {

// Completes once the parent process is not `pid` any more: checked at once,
// then every 250 ms on the runtime's timer.
boost::asio::awaitable<void> wait_for_parent_exit(std::uint32_t pid);

}  // namespace mirbex::app
