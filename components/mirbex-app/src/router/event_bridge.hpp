#pragma once
// The bridge from the event bus to the WebSocket clients.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::realtime {
class WebSocketManager;
}

namespace mirbex::app {

// The registry of connected WebSocket clients as the bridge sees it: queues
// one event to every client without waiting for any.
class WsClientBroadcaster {
 public:
  virtual ~WsClientBroadcaster() = default;
  virtual void broadcast_all(const api_types::WebSocketMessage& message) = 0;
};

// The registry of WebSocket clients as the bridge sees it.
std::shared_ptr<WsClientBroadcaster> ws_clients_of(std::shared_ptr<realtime::WebSocketManager> manager);

// Hands every event of `events` to `clients`, in order, until the bus
// closes. Falling behind the bus logs WARN "event bus to WebSocket bridge
// fell behind, events skipped" with `skipped` and goes on with the oldest
// event still held. Ends quietly when the bus closes, or when cancelled (the
// router assembly runs it in the container's task group).
boost::asio::awaitable<void> forward_events_to_ws(realtime::BroadcastEventBus::Receiver events,
                                                  std::shared_ptr<WsClientBroadcaster> clients);

// Hands every event published on `bus` to `clients` as it is published, on
// the publisher's thread (the clients' queues never wait), so that an event
// reaches a client's socket without a hop through a reader task. In place
// from the call on; the task it gives runs until cancelled (the container's
// task group at shutdown), and then nothing more is handed over.
boost::asio::awaitable<void> deliver_events_to_ws(std::shared_ptr<realtime::BroadcastEventBus> bus,
                                                  std::shared_ptr<WsClientBroadcaster> clients);

}  // namespace mirbex::app
