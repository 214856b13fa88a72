#pragma once
// SIGINT and SIGTERM before the server serves. The server path catches both
// as its first act, so that a signal during start-up is remembered instead of
// killing the process with the lock file open and nothing logged; the
// start-up looks at it between its steps, ends there, logs why and exits 0.
// Once serving begins, the graceful shutdown's own signal handling takes
// over (and sees a signal caught here).

#include <string_view>

namespace mirbex::app {

// Installs the handlers that remember the first SIGINT or SIGTERM. Child
// processes get the default actions back when they start a program. The
// first signal starts the stop's bound, a second one ends the process at
// once (bootstrap/stop_bound.hpp).
void catch_startup_signals();

// The first SIGINT or SIGTERM caught since catch_startup_signals, or 0.
int startup_signal();

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other.
std::string_view signal_name(int signal);

}  // namespace mirbex::app
