#pragma once
// The access log: every request that reaches the router is logged (target
// mirbex_app::router::trace) with its method and path: DEBUG "started
// processing request" when it enters, "response" with status and latency_ms
// when the answer head is ready (INFO below 400, WARN for 4xx, ERROR for
// 5xx), and ERROR "request failed" for a 5xx answer or a handler failure.
//
// The route tree places it around everything, the local guard inside it:
//
//   router->layer(local_guard_layer(...));
//   router->layer(access_log_layer());
//
// A burst of refusals is folded: of the answers with one status of 400 or
// above (and of the requests that failed in their handler), the first is
// logged whole and those that follow within its window are counted, then
// told by one line "(N more responses with status S, counted, not written)"
// (WARN for 4xx, ERROR otherwise, fields `status` and `count`, the time of
// the last one counted) once the window is over, however many paths,
// methods or clients they came with. A window lasts a second, and twice as
// long as the one before while every window of that status had answers to
// count, up to a minute; a window's length without any brings it back to a
// second. Only the hand-off folds (the server's road); the events logged on
// the request's thread are logged one by one.
//
// Off the request's path: once the process's logging has installed an
// AccessLogHandoff, a request only packs the data of its events (time,
// level, method, path, status, latency) beside those of its thread's other
// requests; the thread hands them to that writer's queue together, once it
// is done with the handlers it runs now (the replies among them written),
// at once when 64 wait, and when it ends. The writer's thread makes the
// events of them, with the times they happened, and logs them through the
// sinks. Each thread's events keep their order; those of requests answered
// on different workers within the same few microseconds may be written in
// either order (each line carries its time). Without a hand-off (tests of
// the layer alone) the events are logged on the request's thread. A clean
// stop writes out everything handed over (a worker hands over what it holds
// before it ends); a crash may lose what was handed in its last few
// milliseconds (the writer takes the queue at most 5 ms after an event
// comes, and the sinks' own writers as soon). A request reads the clock
// twice (steady, at its start and end); the wall time of its line comes
// from the end's reading by the two clocks' offset, read again once a
// second on each thread.

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/http/router.hpp"

namespace mirbex::common {
class LineWriter;
}

namespace mirbex::app {

// The writer thread of the access events, installed for the process while
// it exists (one at a time).
class AccessLogHandoff {
 public:
  AccessLogHandoff();
  // close() with a limit of five seconds.
  ~AccessLogHandoff();
  AccessLogHandoff(const AccessLogHandoff&) = delete;
  AccessLogHandoff& operator=(const AccessLogHandoff&) = delete;

  // Requests from now on log on their own thread again; what was handed
  // before is logged, waiting at most `limit`. Idempotent.
  void close(std::chrono::steady_clock::duration limit);
  // Waits at most `limit` until what was handed so far is logged.
  bool flush_within(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<common::LineWriter> writer_;
};

// The folding of refusals (see above), by the events' own times. Used by one
// thread at a time.
class RefusalFolds {
 public:
  using TimePoint = spdlog::log_clock::time_point;
  using Duration = spdlog::log_clock::duration;
  static constexpr std::chrono::seconds kFirstWindow{1};
  static constexpr std::chrono::seconds kLongestWindow{60};

  // A count to write: `count` answers with `status` (0: requests that
  // failed), the last of them at `last_at`.
  struct Note {
    int status = 0;
    std::uint64_t count = 0;
    TimePoint last_at;
  };

  // Whether the answer with `status` (0: a failed request) at `at` is
  // written; the counts whose window it ends go first into `notes`.
  bool admit(int status, TimePoint at, std::vector<Note>& notes);
  // The counts whose window is over at `now` (with `last`, every count) into
  // `notes`; how long until the next one is due (zero: none waits).
  Duration due(TimePoint now, bool last, std::vector<Note>& notes);

 private:
  struct Fold {
    TimePoint open_until;
    Duration length{};
    std::uint64_t count = 0;
    TimePoint last_at;
    bool busy = false;  // the window before had answers to count
  };
  std::map<int, Fold> folds_;
};

// The path as logged: under /api/tunnel/devices/ and /api/tunnel/workspaces/
// every segment longer than 8 characters (other than the route words) is cut
// to its first 8 characters and "…". Other paths are returned unchanged.
std::string logged_path(std::string_view path);

http::Layer access_log_layer();

}  // namespace mirbex::app
