/*
 * Exercises the event bus in two ways: by direct calls on it, and through a real HTTP server on
 * the loopback address with a WebSocket client. An event goes from broadcast to the receivers
 * subscribed at that moment, and the socket route turns each one into a text frame. The receiver
 * count shows when a connection takes and gives up its subscription.
 */
#include "mirbex/realtime/event_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace asio = boost::asio;
using mirbex::Json;
using mirbex::api_types::WebSocketMessage;
using mirbex::common::async::Runtime;
using namespace mirbex::realtime;
using namespace std::chrono_literals;

namespace {

using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;

}  // namespace

TEST(BroadcastEventBus, WithoutReceiversTheEventIsDroppedAndLogged) {
  BroadcastEventBus bus;
  std::vector<std::string> lines;
  {
    LogCapture log("mirbex_realtime");
    bus.broadcast(WebSocketMessage::make("runtime.statusChanged", Json::object()));
    // The lines are copied out while the capture still exists, since the checks run after its
    // scope ends.
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("broadcast failed: no active receivers"), std::string::npos);
  EXPECT_NE(lines[0].find("event_name=runtime.statusChanged"), std::string::npos);

  // An earlier broadcast without receivers must leave the bus usable, so the same bus is used
  // again here.
  auto receiver = bus.subscribe();
  bus.broadcast(WebSocketMessage::make("conversation.changed", Json{{"id", "c-1"}}));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->to_text(), R"({"name":"conversation.changed","data":{"id":"c-1"}})");
}

TEST(WsEndpoint, ClientReceivesEveryBusEventAsOneCompactTextFrame) {
  Runtime rt(2);
  auto bus = std::make_shared<BroadcastEventBus>();
  auto router = std::make_shared<mirbex::http::Router>();
  add_ws_route(*router, bus);
  router->layer(mirbex::http::error_envelope_layer());
  // Port 0 lets the system pick a free port, which is read back below once the server is bound.
  auto server = mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server.has_value());
  (*server)->start(router);
  const auto port = (*server)->local_endpoint().port();

  {
    mirbex::http::testing::WsClient client(port, "/ws");
    // The subscription exists once the handshake is done.
    EXPECT_EQ(bus->receiver_count(), 1u);
    // Client frames, valid or not, are read and ignored.
    client.send(R"({"name":"pong","data":{}})");
    client.send("not json");
    // The keys go in as b, a and are expected as a, b, so the check also fixes the key order of
    // the frame.
    bus->broadcast(WebSocketMessage::make("message.stream", Json{{"b", 2}, {"a", Json::array({1, 2.5})}}));
    bus->broadcast(WebSocketMessage::make("cron.job-created", nullptr));
    EXPECT_EQ(client.receive().value_or("<none>"), R"({"name":"message.stream","data":{"a":[1,2.5],"b":2}})");
    EXPECT_EQ(client.receive().value_or("<none>"), R"({"name":"cron.job-created","data":null})");
    client.close();
  }
  // The server notices the close on its own threads, so the count is polled rather than read once.
  EXPECT_TRUE(wait_until([&] { return bus->receiver_count() == 0; }));

  // A GET without the upgrade handshake gets status 400 and must not leave a subscription behind.
  auto plain = mirbex::http::testing::send_request(port, "GET", "/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(bus->receiver_count(), 0u);
  rt.block_on((*server)->shutdown());
}
