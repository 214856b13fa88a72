#pragma once
// Waiting for a condition that another thread brings about, with a deadline:
// the condition is polled, so no test relies on a fixed pause.

#include <chrono>
#include <functional>

namespace mirbex::common::testing {

// Polls `done` until it holds (true) or `limit` has passed (false). The
// default is far beyond what anything takes on a loaded machine: a wait that
// succeeds returns as soon as its condition is seen to hold, so only a
// failing test pays for it. The looks grow apart as the wait goes on and as
// they cost (at most 20 ms apart): a long wait on a costly look (a database
// read, a whole log) leaves the CPUs to what it waits for.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

}  // namespace mirbex::common::testing
