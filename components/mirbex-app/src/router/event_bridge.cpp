#include "router/event_bridge.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/realtime/manager.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

class RegistryBroadcaster final : public WsClientBroadcaster {
 public:
  explicit RegistryBroadcaster(std::shared_ptr<realtime::WebSocketManager> manager)
      : manager_(std::move(manager)) {}
  // The end of a turn is what a client waits for: it is written at once.
  void broadcast_all(const api_types::WebSocketMessage& message) override {
    manager_->broadcast_all(message, message.name == "turn.completed");
  }

 private:
  std::shared_ptr<realtime::WebSocketManager> manager_;
};

// The bus's direct sink, taken away when the delivery ends.
using DirectSinkRemoval = realtime::BroadcastEventBus::DirectSinkAttachment;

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

namespace mirbex::app {

namespace {

// Held by its frame, so the sink goes when the task does, also a task
// cancelled before it ever ran.
asio::awaitable<void> keep_direct_sink([[maybe_unused]] std::shared_ptr<const DirectSinkRemoval> removal) {
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  asio::steady_timer until_cancelled(executor, asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> deliver_events_to_ws(std::shared_ptr<realtime::BroadcastEventBus> bus,
                                           std::shared_ptr<WsClientBroadcaster> clients) {
  auto sink = std::make_shared<const realtime::BroadcastEventBus::DirectSink>(
      [clients = std::move(clients)](const api_types::WebSocketMessage& message) {
        clients->broadcast_all(message);
      });
  auto removal = std::make_shared<const DirectSinkRemoval>(bus->attach_direct_sink(std::move(sink)));
  return keep_direct_sink(std::move(removal));
}

}  // namespace mirbex::app
