#pragma once
// The route tree of the server and its global layers.

#include <memory>

#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::app {

// What the route tree is built from (grows with the service container).
struct RouterDeps {
  std::shared_ptr<realtime::BroadcastEventBus> event_bus;
};

// GET "/health" (normal mode): {"status":"ok","version":...,"build_time":...};
// "/ws", the event socket.
std::shared_ptr<http::Router> create_router(const RouterDeps& deps);

}  // namespace mirbex::app
