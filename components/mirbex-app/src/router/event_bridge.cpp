#include "router/event_bridge.hpp"

#include "log.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

asio::awaitable<void> forward_events_to_ws(realtime::BroadcastEventBus::Receiver events,
                                           std::shared_ptr<WsClientBroadcaster> clients) {
  for (;;) {
    auto next = co_await events.recv();
    if (next) {
      clients->broadcast_all(*next);
    } else if (next.error().is_lagged()) {
      routes_logger()->warn("event bus to WebSocket bridge fell behind, events skipped skipped={}",
                            next.error().skipped);
    } else {
      co_return;  // the bus is closed
    }
  }
}

}  // namespace mirbex::app
