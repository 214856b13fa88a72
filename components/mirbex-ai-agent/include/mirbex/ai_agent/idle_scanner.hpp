#pragma once
// The idle scanner: one background task that stops ACP agents idle after
// their last turn for longer than a threshold (reason IdleTimeout); the next
// message simply builds a new agent. A built-in engine agent is never
// stopped (its approvals, what its tools have read and its session live in
// this process): idle as long, it only has its helper processes ended (its
// stdio MCP servers), which its next tool call starts again. A running turn
// is never interrupted.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::ai_agent {

inline constexpr std::chrono::seconds kIdleThreshold{300};
inline constexpr std::chrono::seconds kIdleScanInterval{60};
// At its end the scanner waits for the agent stops it started that still
// run, at most kIdleStopsLimit; then it cancels those left and waits for
// them at most kIdleStopsCancelLimit (in all within the server's step for
// the scanner's stop).
inline constexpr std::chrono::seconds kIdleStopsLimit{3};
inline constexpr std::chrono::seconds kIdleStopsCancelLimit{1};

// Scans at once and then every `interval` until `shutdown` is set; then
// ends as said above.
common::async::TaskHandle start_idle_scanner(boost::asio::any_io_executor executor,
                                             std::shared_ptr<IWorkerTaskManager> manager,
                                             std::shared_ptr<common::async::Event> shutdown,
                                             std::chrono::milliseconds threshold = kIdleThreshold,
                                             std::chrono::milliseconds interval = kIdleScanInterval,
                                             std::chrono::milliseconds stops_limit = kIdleStopsLimit);

// One scan: stops the ACP agents idle for longer than `threshold_ms` and
// ends the helper processes of the engine agents idle as long, each a task
// of `stops` (the scan does not wait for them); returns their handles.
std::vector<common::async::TaskHandle> scan_and_cleanup(common::async::TaskGroup& stops,
                                                        const std::shared_ptr<IWorkerTaskManager>& manager,
                                                        std::int64_t threshold_ms);

}  // namespace mirbex::ai_agent
