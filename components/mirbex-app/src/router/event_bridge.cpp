#include "router/event_bridge.hpp"

#include "log.hpp"
#include "mirbex/realtime/manager.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

class RegistryBroadcaster final : public WsClientBroadcaster {
 public:
  explicit RegistryBroadcaster(std::shared_ptr<realtime::WebSocketManager> manager)
      : manager_(std::move(manager)) {}
  void broadcast_all(const api_types::WebSocketMessage& message) override {
    manager_->broadcast_all(message);
  }

 private:
  std::shared_ptr<realtime::WebSocketManager> manager_;
};

}  // namespace

std::shared_ptr<WsClientBroadcaster> ws_clients_of(std::shared_ptr<realtime::WebSocketManager> manager) {
  return std::make_shared<RegistryBroadcaster>(std::move(manager));
}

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
