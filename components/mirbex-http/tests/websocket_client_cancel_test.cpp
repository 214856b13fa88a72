// Cancelling a read or a write of the WebSocket client from a coroutine on
// another executor, at the moment the operation itself completes, over and
// over: the cancellation reaches the operation or finds it ended, and never
// touches what the ended operation freed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/testing/ws_peer.hpp"
#include "mirbex/http/websocket_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace mirbex::http;

asio::awaitable<void> read_one(WebSocketConnection* conn, int* done) {
  std::expected<WebSocketMessage, WebSocketError> message;
  message = co_await conn->read();
  if (message) ++*done;
}

asio::awaitable<void> write_one(WebSocketConnection* conn) {
  std::string text = "echo";
  std::expected<void, WebSocketError> sent;
  sent = co_await conn->write_text(std::move(text));
}

// Yields a few times, so that the race lands at different points.
asio::awaitable<void> soon(int turns) {
  for (int i = 0; i < turns; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<int> race_many(std::string url) {
  int completed = 0;
  for (int round = 0; round < 200; ++round) {
    std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError> conn;
    conn = co_await websocket_connect(url);
    if (!conn) co_return -1;
    WebSocketConnection* c = conn->get();
    co_await (write_one(c) || soon(round % 7));
    co_await (read_one(c, &completed) || soon(round % 5));
  }
  co_return completed;
}

TEST(WebSocketClientCancel, CancellationsThatMeetTheOperationsEndAreHarmless) {
  mirbex::common::async::Runtime rt{2};
  mirbex::http::testing::WsPeer peer;
  // On a strand of its own, as every task runs: the races of `||` are then
  // between this strand and the connection's.
  auto strand = asio::make_strand(rt.executor());
  const int completed = asio::co_spawn(strand, race_many(peer.url("/ws")), asio::use_future).get();
  EXPECT_GE(completed, 0);
}

}  // namespace
