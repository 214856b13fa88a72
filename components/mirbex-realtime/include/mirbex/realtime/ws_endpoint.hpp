#pragma once
// The WebSocket endpoint "/ws": every event published on the bus reaches each
// connected client as one compact text frame {"name":...,"data":...}. Client
// text frames are read as the same envelope; none is acted on yet.

#include <memory>

#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::realtime {

// The handler of GET "/ws": subscribes to `bus` and upgrades the connection
// (400 for a plain GET).
boost::asio::awaitable<http::Result<http::Response>> ws_upgrade_handler(
    std::shared_ptr<BroadcastEventBus> bus, http::RouteContext& ctx);

// Registers GET "/ws" with ws_upgrade_handler, bound to `bus`, on `router`.
void add_ws_route(http::Router& router, std::shared_ptr<BroadcastEventBus> bus);

}  // namespace mirbex::realtime
