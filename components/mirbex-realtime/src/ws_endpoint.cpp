#include "mirbex/realtime/ws_endpoint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace mirbex::realtime {

namespace {

using ReceiverPtr = std::shared_ptr<BroadcastEventBus::Receiver>;

// Bus events to the client, in order, one text frame each.
asio::awaitable<void> forward_events(http::WebSocketSession& session, ReceiverPtr receiver) {
  for (;;) {
    auto event = co_await receiver->recv();
    if (!event) {
      if (event.error().is_closed()) co_return;
      logger()->warn("WebSocket client fell behind the event bus, events skipped skipped={}",
                     event.error().skipped);
      continue;
    }
    auto sent = co_await session.send_text(event->to_text());
    if (!sent) co_return;
  }
}

// Client frames: read as the envelope; no client event is handled yet.
asio::awaitable<void> read_client_frames(http::WebSocketSession& session) {
  for (;;) {
    auto frame = co_await session.receive_text();
    if (!frame) co_return;
    auto message = api_types::WebSocketMessage::read_text(*frame);
    if (!message) {
      logger()->debug("client frame is not a realtime envelope error={}", message.error().message);
      continue;
    }
    logger()->debug("client message ignored message_name={}", message->name);
  }
}

asio::awaitable<void> run_session(http::WebSocketSession& session, ReceiverPtr receiver) {
  // Either side ending ends the session; the other is cancelled.
  co_await (forward_events(session, receiver) || read_client_frames(session));
}

}  // namespace

asio::awaitable<http::Result<http::Response>> ws_upgrade_handler(std::shared_ptr<BroadcastEventBus> bus,
                                                                 http::RouteContext& ctx) {
  const http::Request& request = ctx.request();
  if (!request.websocket_upgrade) co_return http::accept_websocket(request, {});
  // Subscribed before the handshake reply, so that no event published after
  // the client sees the upgrade is missed.
  auto receiver = std::make_shared<BroadcastEventBus::Receiver>(bus->subscribe());
  http::WebSocketHandler handler = [receiver](http::WebSocketSession& session) {
    return run_session(session, receiver);
  };
  co_return http::accept_websocket(request, std::move(handler));
}

void add_ws_route(http::Router& router, std::shared_ptr<BroadcastEventBus> bus) {
  router.group(std::move(bus)).get("/ws", ws_upgrade_handler);
}

}  // namespace mirbex::realtime
