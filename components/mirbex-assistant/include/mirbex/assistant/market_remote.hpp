#pragma once
// The timed catalog refresh: first 20 to 60 s after start, then every 20,400
// to 22,800 s while refreshes succeed; after n failures in a row 300 s
// doubled n - 1 times, at most 21,600 s, plus up to 30 s. The jitter is the
// sub-second nanoseconds of the clock. The task runs in its owner's task
// group; cancelling it (its handle, or the group's shutdown) stops it at
// once, also in the middle of a refresh.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::assistant {

class AssistantService;

std::uint64_t next_refresh_delay(std::uint32_t failures, std::uint64_t nanos);
std::uint64_t next_refresh_delay(std::uint32_t failures);
std::uint64_t first_refresh_delay(std::uint64_t nanos);

// Nothing when the marketplace is not ready.
std::optional<common::async::TaskHandle> spawn_market_refresh(std::shared_ptr<AssistantService> service,
                                                              common::async::TaskGroup& tasks);

}  // namespace mirbex::assistant
