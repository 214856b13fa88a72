// Events that belong to one user's conversation reach only that user's
// connections in normal mode; events without an owner, and every event in
// local mode, reach everyone.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"

namespace owner_filter_test {

namespace asio = boost::asio;
using mirbex::Json;
using mirbex::api_types::WebSocketMessage;
using mirbex::common::testing::wait_until;
using mirbex::http::testing::WsClient;
using namespace mirbex::realtime;

// Builds an event whose payload is only n. The owner is set on the message afterwards and stays
// out of the data, so events with equal n give equal text whoever owns them.
WebSocketMessage owned(std::optional<std::string> owner, int n) {
  auto message = WebSocketMessage::make("message.stream", Json{{"n", n}});
  message.owner_id = std::move(owner);
  return message;
}

TEST(OwnerFilter, DeliveryByOwnerAndClientUser) {
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    // No value and an empty string differ: without a value the client gets events of every owner,
    // while "" is a user who matches no owner in these cases.
    std::optional<std::string> client_user;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"own event", "u1", "u1", true},
      {"another user's event", "u2", "u1", false},
      {"event of the system", std::nullopt, "u1", true},
      {"local-mode client sees all", "u2", std::nullopt, true},
      {"unknown user sees no owned event", "u1", "", false},
  };
  for (const auto& c : cases) {
    // A fresh manager for each case keeps one client per broadcast, so clients of earlier cases
    // play no part.
    WebSocketManager manager;
    auto queue = make_outbound_queue();
    manager.add_client("t", std::move(queue.sender), c.client_user);
    manager.broadcast_all(owned(c.owner, 1));
    // The queue is checked without waiting, so this relies on broadcast_all having queued the
    // event by the time it returns.
    EXPECT_EQ(queue.receiver.try_recv().has_value(), c.delivered) << c.name;
  }
}

TEST(OwnerFilter, OwnerIsNeverWrittenToTheWire) {
  EXPECT_EQ(owned("u1", 3).to_text(), R"({"name":"message.stream","data":{"n":3}})");
}

TEST(OwnerFilter, RealSocketsOfTwoUsers) {
  mirbex::common::async::Runtime rt{2};
  auto manager = std::make_shared<WebSocketManager>();
  auto state = std::make_shared<WsHandlerState>();
  state->manager = manager;
  state->router = std::make_shared<NoopMessageRouter>();
  state->token_validator = [](const std::string& token) { return token == "alice" || token == "bob"; };
  // The token travels in the subprotocol header; a request without that header yields no token.
  state->token_extractor = [](const mirbex::http::Headers& headers) -> std::optional<std::string> {
    auto value = headers.get("sec-websocket-protocol");
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  // The token "alice" becomes the user "user-alice", and the owners in the broadcasts below must
  // use that same form to match.
  state->user_of_token = [](const std::string& token) { return "user-" + token; };
  auto router = std::make_shared<mirbex::http::Router>();
  add_ws_route(*router, std::shared_ptr<const WsHandlerState>(state));
  auto bound = mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value());
  auto server = std::move(*bound);
  server->start(router);
  const auto port = server->local_endpoint().port();
  {
    WsClient alice(port, "/ws", {{"sec-websocket-protocol", "alice"}});
    WsClient bob(port, "/ws", {{"sec-websocket-protocol", "bob"}});
    // Both clients must be registered before the first broadcast, or one could miss an event and
    // its receive calls would not line up.
    ASSERT_TRUE(wait_until([&] { return manager->client_count() == 2; }));
    manager->broadcast_all(owned("user-bob", 1));
    manager->broadcast_all(owned("user-alice", 2));
    manager->broadcast_all(owned(std::nullopt, 3));
    // Alice's first frame must be n=2: had Bob's event leaked to her, n=1 would arrive first, so
    // no timed wait for silence is needed. The expected text is built without an owner because the
    // owner is not part of it.
    EXPECT_EQ(alice.receive(), owned(std::nullopt, 2).to_text());
    EXPECT_EQ(alice.receive(), owned(std::nullopt, 3).to_text());
    EXPECT_EQ(bob.receive(), owned(std::nullopt, 1).to_text());
    EXPECT_EQ(bob.receive(), owned(std::nullopt, 3).to_text());
  }
  rt.block_on(server->shutdown());
}

}  // namespace owner_filter_test
