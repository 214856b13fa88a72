#pragma once
// SIGINT and SIGTERM, from the server's first act to its exit. The server
// path catches both as its first act, so that a signal during start-up is
// remembered instead of killing the process with the lock file open and
// nothing logged; the start-up looks at it between its steps, ends there,
// logs why and exits 0. Once serving, the graceful shutdown waits for the
// same handler's first signal (caught_signal_descriptor); no other handler
// takes over, so a later signal always finds this one.

#include <string_view>

namespace mirbex::app {

// Installs the handlers that remember the first SIGINT or SIGTERM. Child
// processes get the default actions back when they start a program. The
// first signal starts the stop's bound, a second one ends the process at
// once (bootstrap/stop_bound.hpp).
void catch_startup_signals();

// The first SIGINT or SIGTERM caught since catch_startup_signals, or 0.
int startup_signal();
// A descriptor that is readable once startup_signal() is not 0 (-1 before
// catch_startup_signals, or when none could be made). Never read from.
int caught_signal_descriptor();

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other.
std::string_view signal_name(int signal);

}  // namespace mirbex::app
