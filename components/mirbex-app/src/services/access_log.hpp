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

#include <string>
#include <string_view>
#include <variant>

#include "mirbex/http/router.hpp"

namespace mirbex::app {

// The path as logged: under /api/tunnel/devices/ and /api/tunnel/workspaces/
// every segment longer than 8 characters (other than the route words) is cut
// to its first 8 characters and "…". Other paths are returned unchanged.
std::string logged_path(std::string_view path);

http::Layer access_log_layer();

}  // namespace mirbex::app
