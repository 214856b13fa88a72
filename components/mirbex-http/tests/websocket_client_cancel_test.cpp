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
#include <chrono>
#include <optional>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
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

// A TLS dial to a peer that takes the connection and never answers its
// hello, given up by its caller on another strand at varying points, some
// of them as the dial's own limit passes: each dial ends (cancelled when it
// was given up, failed in the step its limit ended) and the cancellation
// never reaches what the ended dial freed.
asio::awaitable<void> dial_one(std::uint16_t port, std::chrono::milliseconds limit,
                               std::optional<TlsDialError::Kind>* failed) {
  TlsDialSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.connect_timeout = limit;
  std::expected<DialedTls, TlsDialError> dialed;
  dialed = co_await tls_dial(std::move(settings));
  if (!dialed) *failed = dialed.error().kind;
}

struct GivenUp {
  int rounds = 0;    // dials that ended, one way or the other
  int outcomes = 0;  // of which the dial gave its outcome (else it ended by the caller's cancellation)
  int other = 0;     // dials given up that did not end cancelled
  std::string other_kinds;
};

asio::awaitable<GivenUp> give_up_dials(std::uint16_t port) {
  GivenUp out;
  for (int round = 0; round < 60; ++round) {
    std::optional<TlsDialError::Kind> failed;
    // Most rounds give up at once; every third lets a 2 ms limit race the
    // cancellation.
    const auto limit = std::chrono::milliseconds(round % 3 == 0 ? 2 : 60'000);
    co_await (dial_one(port, limit, &failed) || soon(round % 7));
    ++out.rounds;
    if (!failed) continue;
    ++out.outcomes;
    // A dial with the long limit can only have been given up: cancelled.
    // With the 2 ms one the limit may pass in any step first.
    if (limit.count() > 2 && *failed != TlsDialError::Kind::Cancelled) {
      ++out.other;
      out.other_kinds += std::to_string(static_cast<int>(*failed)) + " ";
    }
  }
  co_return out;
}

TEST(WebSocketClientCancel, AStalledTlsDialGivenUpEndsWithoutTouchingWhatItFreed) {
  mirbex::common::async::Runtime rt{2};
  mirbex::http::testing::ScriptedServer stalled(
      [](const mirbex::http::testing::RecordedRequest&, mirbex::http::testing::ScriptedConnection& conn) {
        conn.wait_peer_closed(std::chrono::seconds(60));
      });
  auto strand = asio::make_strand(rt.executor());
  const auto given_up = asio::co_spawn(strand, give_up_dials(stalled.port()), asio::use_future).get();
  EXPECT_EQ(given_up.rounds, 60);
  EXPECT_EQ(given_up.other, 0) << "of " << given_up.outcomes << ": " << given_up.other_kinds;
}

}  // namespace
