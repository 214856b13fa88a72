#pragma once
// The bound of the server's stop, counted from its first signal.
//
// The whole stop (the modules, the connections, the services, the former
// run's sweep, the end of the children, the teardown up to the exit) ends
// within kStopBound of the first SIGINT or SIGTERM, or of the end of the
// desktop parent: a watcher thread, armed before the start-up catches its
// signals, then ends the process with the stop's status, after saying which
// step held it (on standard error and in the log). A second SIGINT or
// SIGTERM ends it at once in the same way. Nothing acknowledged is lost by
// that end: a message is stored (committed) before it is acknowledged, and
// the database is left as a killed process leaves it, which its journal
// makes whole at the next start.
//
// Each step of the stop is named while it runs (StopStep,
// services/stop_steps.hpp): the one that holds the stop is the one named.
// From the stop's beginning on, each line of the log's files is written as
// it is logged (log_lines_at_once): whatever holds the stop, even a file
// system that stops taking writes, the lines logged before it are in the
// files. (A thread caught in a write to a frozen file system cannot be
// ended: the kernel lets the process go, after its end, once the file
// system takes writes again.)

#include <chrono>
#include <cstdint>
#include <string>

#include "services/stop_steps.hpp"

namespace mirbex::app {

inline constexpr std::chrono::seconds kStopBound{20};

// Starts the watcher thread (once; before any handler may call
// stop_began()).
void arm_stop_bound();

// The stop has begun (its first signal, the parent's end): the bound runs
// from now. Again: nothing more. Safe in a signal handler.
void stop_began() noexcept;
// A signal after the first: the process ends at once, naming the step that
// holds the stop. Safe in a signal handler.
void stop_signalled_again() noexcept;

// The status the process ends with when the bound or a second signal ends
// it (that of the stop: 0 unless the signal handling failed).
void set_stop_status(int status);

}  // namespace mirbex::app
