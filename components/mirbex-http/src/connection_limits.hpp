#pragma once
// How many connections a server holds, and how it reports accept failures
// that repeat.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mirbex::http::detail {

// The process's soft limit on open files (RLIMIT_NOFILE); "unlimited" reads
// as a large number.
std::uint64_t open_file_limit();

// Connections a server may hold under an open-file limit of `open_files`:
// a quarter of the descriptors (at least 128) stays free for files, the
// database and child processes. Never below 1.
std::size_t connection_limit_for(std::uint64_t open_files);

// WebSocket connections a server may hold among `connections`: an eighth of
// them (at least 16, at most 1,024) stays for plain requests. Never below 1.
std::size_t websocket_limit_for(std::size_t connections);

// Lets the first of a run of repeated events through, then at most one per
// period, telling how many were held back in between:
//
//   std::size_t skipped = 0;
//   if (limiter.allow(now, skipped)) log("accept failed error=... skipped=...");
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimiter(Clock::duration period) : period_(period) {}

  // One event at `now`: true when it is to be reported, with `skipped` set
  // to the events held back since the last reported one.
  bool allow(Clock::time_point now, std::size_t& skipped);
  // Events held back that are due for a report at `now` (the period since
  // the last report has passed); they count as reported. 0 otherwise.
  std::size_t due(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point next_report_ = Clock::time_point::min();
  std::size_t skipped_ = 0;
};

}  // namespace mirbex::http::detail
