#pragma once
// The stop of the idle scanner: its stop flag set, its end awaited at most
// `limit`. A scanner that failed, was cancelled or is still running then
// (it is cancelled) is a warning only, "idle scanner join failed" with the
// code BOOTSTRAP_DEGRADED_IDLE_SCANNER and the stage idle_scanner.join; the
// stop goes on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::app {

boost::asio::awaitable<void> stop_idle_scanner(std::shared_ptr<common::async::Event> shutdown,
                                               common::async::TaskHandle scanner,
                                               std::chrono::milliseconds limit);

}  // namespace mirbex::app
