#pragma once
// Awaits `work` raced against an owner's stop signal (the periodic task and
// the reconnect loop): true when `work` ended first, false when the signal
// was set first (`work` is then cancelled and waited for). A null signal
// never wins. Cancelled as a whole, it ends with operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::common::async::detail {

boost::asio::awaitable<bool> unless_stopped(boost::asio::awaitable<void> work, const std::shared_ptr<Event>& stop);

}  // namespace mirbex::common::async::detail
