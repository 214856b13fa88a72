#pragma once
// The clock of the chat plugins' connection loops and of the waits before a
// chat reply is tried again (the relay's and the outbox's).

#include <memory>

#include "mirbex/common/async/backoff.hpp"

namespace mirbex::app {

// Null: the steady clock. Only the Test build reads MIRBEX_TEST_CLOCK_SPEED
// (a whole number from 2 to 1000): that clock then runs so many times as
// fast as the steady one, its sleeps as short, so that a process test goes
// through minutes of retries in seconds. With MIRBEX_TEST_CLOCK_HOLD (a
// file's path) the clock stands still while that file exists, so that a
// test can hold the server in one of its waits without racing it. One
// clock for the whole process.
std::shared_ptr<common::async::Clock> chat_wait_clock();

}  // namespace mirbex::app
