#pragma once
// A thread that answers requests (an HTTP worker's event loop) asks the
// scheduler for a short time slice, so that when it wakes it runs at once
// instead of after what holds its CPU: the kernel's fair scheduler (EEVDF,
// Linux 6.12 and later) lets a task that wakes with a shorter slice than
// the running one take the CPU, where one with the default slice (a few
// milliseconds) waits for the running task's slice to end. Its share of the
// CPUs is that of its nice value, as before; only the order of short waits
// changes. Without it, twenty jobs ending at once (their processes, their
// reapers and the server's own end work, all at the default slice, filling
// the server's CPUs for some 40 ms) held a probe of `/health` up to 2 ms
// and more at p99, against 0.25 ms idle; with it, within half a
// millisecond.
//
//   common::async::name_this_thread("mirbex-http");
//   (void)common::async::ask_prompt_slice();
//
// Best effort: a kernel that keeps no slice of a thread's own (before 6.12)
// or a thread that is not under the normal policy (SCHED_BATCH, SCHED_IDLE,
// real time) is left as it is.

#include <chrono>

namespace mirbex::common::async {

// The slice asked for: the shortest the kernel takes.
inline constexpr std::chrono::microseconds kPromptSlice{100};

// Asks for kPromptSlice for the calling thread, its nice value and policy
// kept; true when the kernel keeps it (sched_getattr reports it back).
bool ask_prompt_slice();

}  // namespace mirbex::common::async
