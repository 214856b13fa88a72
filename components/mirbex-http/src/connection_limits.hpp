#pragma once
// How many connections a server holds, how it judges a transfer that goes
// slowly, and how it reports accept failures that repeat.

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

// Judges a transfer (a request body read, a reply written) by its rate, not
// by its last bytes. It has `grace` from its start; every byte moved earns
// 1 / `min_rate` s more, but it is never more than `grace` ahead of the time
// of its last bytes. So a peer that moves at least `min_rate` bytes a second
// goes on as long as it needs, one that stops is cut `grace` after its last
// bytes, and one that trickles below the rate falls behind until it is cut,
// whatever it sends meanwhile. A `min_rate` of 0: only a stop is cut.
//
//   TransferPace pace(now, 60s, 4096);
//   ... read or write n bytes ...
//   pace.moved(Clock::now(), n);
//   set the deadline of the next read or write to pace.deadline();
class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  TransferPace(Clock::time_point start, Clock::duration grace, std::uint64_t min_rate)
      : grace_(grace), min_rate_(min_rate), deadline_(start + grace) {}

  // `bytes` moved at `now`.
  void moved(Clock::time_point now, std::uint64_t bytes);
  // When the transfer must have moved on.
  Clock::time_point deadline() const { return deadline_; }
  // The time it has earned (never later than its last bytes): the start of
  // a transfer that moved nothing, about its start for one that trickles,
  // its last bytes for one that kept up the rate. A connection judged by it
  // waits for its peer since then.
  Clock::time_point earned() const { return deadline_ - grace_; }

 private:
  Clock::duration grace_;
  std::uint64_t min_rate_;
  Clock::time_point deadline_;
};

}  // namespace mirbex::http::detail
