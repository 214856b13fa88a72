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
// Off the request's path: once the process's logging has installed an
// AccessLogHandoff, a request only hands the data of its events (time,
// level, method, path, status, latency) to that writer's queue; the writer's
// thread makes the events of them, with the times they happened, and logs
// them through the sinks. Without one (tests of the layer alone) the events
// are logged on the request's thread. A clean stop writes out everything
// handed over; a crash may lose what was handed in its last few milliseconds
// (the writer takes the queue at most 5 ms after an event comes, and the
// sinks' own writers as soon).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// The path as logged: under /api/tunnel/devices/ and /api/tunnel/workspaces/
// every segment longer than 8 characters (other than the route words) is cut
// to its first 8 characters and "…". Other paths are returned unchanged.
std::string logged_path(std::string_view path);

http::Layer access_log_layer();

}  // namespace mirbex::app
