#pragma once
// The route tree of the server and its global layers.

#include <memory>

#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::app {

class AppServices;

// What the route tree is built from (grows with the service container).
struct RouterDeps {
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
  std::shared_ptr<const AppServices> services;
};

// GET "/health" (minimal in local mode), GET "/api/system/guide-mcp", "/ws",
// the event socket; in local mode the local guard, and the access log around
// everything.
std::shared_ptr<http::Router> create_router(const RouterDeps& deps);

}  // namespace mirbex::app
