// The outgoing WebSocket client against the house's own server, a Beast peer
// that misbehaves on command, peers that stall or refuse, and TLS through
// the test CA.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <variant>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_peer.hpp"
#include "mirbex/http/websocket_client.hpp"
#include "server_fixture.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
namespace ht = mirbex::http::testing;
using ht::RecordedRequest;
using ht::ScriptedConnection;
using ht::ScriptedServer;
using ht::WsPeer;
using Kind = WebSocketError::Kind;
using namespace std::chrono_literals;

namespace {

using Conn = std::unique_ptr<WebSocketConnection>;
using Connected = std::expected<Conn, WebSocketError>;

// Runs the whole connect on the runtime and blocks the test thread until it has an outcome;
// failures come back as values for the test to inspect.
Connected connect(mirbex::common::async::Runtime& rt, std::string url, WebSocketOptions options = {}) {
  return rt.block_on(websocket_connect(std::move(url), std::move(options)));
}

std::expected<WebSocketMessage, WebSocketError> read(mirbex::common::async::Runtime& rt, WebSocketConnection& c) {
  return rt.block_on(c.read());
}

// A failed ASSERT leaves this helper, not the test that called it: the test is marked failed but
// goes on to its next line.
void write(mirbex::common::async::Runtime& rt, WebSocketConnection& c, std::string text) {
  auto sent = rt.block_on(c.write_text(std::move(text)));
  ASSERT_TRUE(sent) << sent.error().message;
}

// Makes the test CA trusted for as long as the object lives. The clients notice the changed
// variable at their next connection, so it may be created between two connects of one test. On the
// way out the variable is removed, not set back to an earlier value.
class TrustedCa {
 public:
  explicit TrustedCa(const ht::TestCa& ca) { ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// The runtime is a member so that it outlives the peers and connections a test body declares as
// locals.
class WebSocketClient : public ::testing::Test {
 protected:
  mirbex::common::async::Runtime rt{2};
};

}  // namespace

namespace server_test {

// Runs on the server fixture, which supplies the port, the runtime and the constants used below.
TEST_F(ServerTest, TheClientTalksToTheHouseServerAndReadsARefusedUpgrade) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(port);
  auto conn = connect(rt, base + "/ws");
  ASSERT_TRUE(conn) << conn.error().message;
  write(rt, **conn, "hello");
  auto echoed = read(rt, **conn);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->data, "echo:hello");
  EXPECT_FALSE(echoed->binary);
  EXPECT_EQ((*conn)->subprotocol(), "");
  EXPECT_TRUE((*conn)->response_headers().contains("sec-websocket-accept"));
  EXPECT_TRUE(rt.block_on((*conn)->close(1000, "done")));

  // A 10 MB message within the default cap goes through whole.
  auto sized = connect(rt, base + "/ws-size");
  ASSERT_TRUE(sized) << sized.error().message;
  // The route answers with the length it received, so the reply stays short while still proving
  // that no byte was lost.
  write(rt, **sized, std::string(kLimit, 'm'));
  auto size = read(rt, **sized);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(size->data, "size:" + std::to_string(kLimit));

  // No WebSocket route there: the status and body are the error's.
  auto refused = connect(rt, base + "/nowhere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_EQ(refused.error().body, kNotFound);
  EXPECT_EQ(refused.error().message, "HTTP error: 404 Not Found");
  // An ordinary route answers 200, which is a success in HTTP but no upgrade: it is refused like
  // the 404, with status, headers and body kept for the caller.
  auto plain = connect(rt, base + "/health");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Kind::Refused);
  EXPECT_EQ(plain.error().status, 200);
  EXPECT_EQ(plain.error().body, R"({"status":"ok"})");
  EXPECT_TRUE(plain.error().headers.contains("content-type"));
}

}  // namespace server_test

namespace {

TEST_F(WebSocketClient, TextAndBinaryMessagesPingsHeadersAndTheChosenSubprotocol) {
  // The peer picks the second of the two subprotocols offered below: the choice need not be the
  // client's first, it must only be among them.
  WsPeer peer({.subprotocol = "relay.v1", .reply_headers = {{"x-peer", "yes"}}});
  WebSocketOptions options;
  options.headers.add("x-token", "abc");
  options.subprotocols = {"relay.v2", "relay.v1"};
  auto conn = connect(rt, peer.url("/ws?room=1"), options);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ((*conn)->subprotocol(), "relay.v1");
  EXPECT_EQ((*conn)->response_headers().get("x-peer"), "yes");
  EXPECT_FALSE((*conn)->tls());
  const auto seen = peer.last_request();
  EXPECT_EQ(seen.target, "/ws?room=1");
  EXPECT_EQ(seen.headers.get("x-token"), "abc");
  // The offers travel in one header, in the order given.
  EXPECT_EQ(seen.headers.get("sec-websocket-protocol"), "relay.v2, relay.v1");

  write(rt, **conn, "text");
  auto text = read(rt, **conn);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, "text");
  EXPECT_FALSE(text->binary);
  // The length is spelled out because the literal starts with a zero byte, where a plain C string
  // would end. 0xff cannot occur in UTF-8, so these bytes would not pass as text.
  const std::string bytes("\0\1\2\xff", 4);
  ASSERT_TRUE(rt.block_on((*conn)->write_binary(bytes)));
  auto binary = read(rt, **conn);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->data, bytes);
  EXPECT_TRUE(binary->binary);
  // A ping's pong is taken on the way to the next message.
  ASSERT_TRUE(rt.block_on((*conn)->ping("are you there")));
  // The pong is already due when this echo is read; read() must give the message and not the pong.
  write(rt, **conn, "after the ping");
  auto after = read(rt, **conn);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after the ping");
  // A control frame carries at most 125 bytes, so 126 is refused. The connection stays usable: the
  // close below still succeeds.
  EXPECT_EQ(rt.block_on((*conn)->ping(std::string(126, 'p'))).error().kind, Kind::Invalid);

  ASSERT_TRUE(rt.block_on((*conn)->close(4000, "bye")));
  // The peer notes the code on its own side, perhaps after close() has returned here, hence the
  // wait.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return peer.last_close_code() == 4000; }));

  // A peer that picks a subprotocol nobody offered: no connection.
  WsPeer rogue({.subprotocol = "other"});
  auto refused = connect(rt, rogue.url(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::BadUpgrade);
  EXPECT_EQ(refused.error().message, "the server chose a subprotocol that was not offered");
}

TEST_F(WebSocketClient, EachClassOfCloseCodeIsReportedOrRefused) {
  // `command` is the text that tells the peer how to close; the rest is what the read after it
  // must report.
  struct Case {
    std::string command;
    Kind kind;
    std::uint16_t code;
    std::string reason;
  };
  // The raw form takes the close frame's payload in hex, code first with the high byte leading:
  // 03ed is 3 * 256 + 237 = 1005. An empty payload is reported as 1005, yet the same code sent in
  // a frame is a protocol error.
  const Case cases[] = {
      {"close:1000:normal", Kind::Closed, 1000, "normal"},
      {"close:1001:going away", Kind::Closed, 1001, "going away"},
      {"close:1008:policy", Kind::Closed, 1008, "policy"},
      {"close:1011:internal", Kind::Closed, 1011, "internal"},
      {"close:3000:registered", Kind::Closed, 3000, "registered"},
      {"close:4999:private", Kind::Closed, 4999, "private"},
      {"raw-close:", Kind::Closed, 1005, ""},                // no code at all
      {"raw-close:03ed", Kind::Protocol, 0, ""},             // 1005 must not travel
      {"raw-close:03ee", Kind::Protocol, 0, ""},             // 1006 neither
      {"raw-close:07d0", Kind::Protocol, 0, ""},             // 2000: unassigned
      {"raw-close:1388", Kind::Protocol, 0, ""},             // 5000: out of range
  };
  WsPeer peer;
  for (const auto& c : cases) {
    // Each case ends its connection, so each gets a new one from the same peer.
    auto conn = connect(rt, peer.url());
    ASSERT_TRUE(conn) << conn.error().message;
    write(rt, **conn, c.command);
    auto ended = read(rt, **conn);
    ASSERT_FALSE(ended) << c.command;
    EXPECT_EQ(ended.error().kind, c.kind) << c.command << ": " << ended.error().message;
    // For a forbidden code the error carries 0, so that a caller doesn't take the peer's bad
    // number for a real close code.
    EXPECT_EQ(ended.error().close_code, c.code) << c.command;
    EXPECT_EQ(ended.error().close_reason, c.reason) << c.command;
  }
  // Codes the client refuses to send.
  auto conn = connect(rt, peer.url());
  ASSERT_TRUE(conn);
  // The values sit at the edges of the allowed ranges (999, 2999, 5000) or are reserved within
  // them. All go through one connection: a refused close must leave it open, or the last close of
  // this test would fail.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    auto closed = rt.block_on((*conn)->close(code, ""));
    ASSERT_FALSE(closed) << code;
    EXPECT_EQ(closed.error().kind, Kind::Invalid) << code;
  }
  // The 125 bytes of a control frame include two for the code, which leaves 123 for the reason:
  // 124 is refused, 123 goes through.
  EXPECT_EQ(rt.block_on((*conn)->close(1000, std::string(124, 'r'))).error().kind, Kind::Invalid);
  EXPECT_TRUE(rt.block_on((*conn)->close(1000, std::string(123, 'r'))));
}

TEST_F(WebSocketClient, AMessageOverTheCapAndAPeerGoneMidFrameEndTheConnection) {
  WsPeer peer;
  WebSocketOptions options;
  // The cap is 1 MiB. The peer is asked for 10 MiB first and then for exactly 1 MiB, so the limit
  // itself is still allowed.
  options.max_message_size = 1024 * 1024;
  auto conn = connect(rt, peer.url(), options);
  ASSERT_TRUE(conn);
  write(rt, **conn, "big:" + std::to_string(10 * 1024 * 1024));
  auto big = read(rt, **conn);
  ASSERT_FALSE(big);
  // A kind of its own, so that a caller can tell its own limit from a fault of the peer.
  EXPECT_EQ(big.error().kind, Kind::TooBig);
  // At the cap exactly: whole.
  auto exact = connect(rt, peer.url(), options);
  ASSERT_TRUE(exact);
  write(rt, **exact, "big:" + std::to_string(1024 * 1024));
  auto whole = read(rt, **exact);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->data.size(), 1024u * 1024u);

  auto cut = connect(rt, peer.url());
  ASSERT_TRUE(cut);
  write(rt, **cut, "cut");
  auto lost = read(rt, **cut);
  ASSERT_FALSE(lost);
  // The peer went without a close frame, so this is not reported as Closed, which would carry a
  // code.
  EXPECT_EQ(lost.error().kind, Kind::ConnectionLost);
  // Nothing more comes of it.
  auto again = read(rt, **cut);
  // A read after the loss must return an error at once and not wait for data; which kind is left
  // open.
  ASSERT_FALSE(again);
}

TEST_F(WebSocketClient, EveryStepHasADeadline) {
  // Accepts TCP and never answers the upgrade.
  ScriptedServer stalled([](const RecordedRequest&, ScriptedConnection& conn) {
    // Holds the connection open without a reply until the client gives up, so that the client's
    // own limit is what ends each attempt.
    conn.wait_peer_closed(std::chrono::seconds(60));
  });
  WebSocketOptions options;
  options.handshake_timeout = 200ms;
  auto handshake = connect(rt, stalled.url("/ws").replace(0, 4, "ws"), options);
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().kind, Kind::Timeout);
  // The same peer as a TLS server that never says hello back.
  WebSocketOptions tls;
  // A limit on connecting is set here, not one on the handshake: the TLS hello counts as part of
  // connecting.
  tls.connect_timeout = 200ms;
  auto hello = connect(rt, stalled.url("/ws").replace(0, 4, "wss"), tls);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, Kind::Timeout);

  // A peer that stops reading and answering: reads end at the idle limit
  // (its pings unanswered), writes at the write limit once the socket is full.
  WsPeer peer;
  WebSocketOptions idle;
  idle.idle_timeout = 300ms;
  auto muted = connect(rt, peer.url(), idle);
  ASSERT_TRUE(muted);
  // This write still succeeds; the peer falls silent after it has read the command.
  write(rt, **muted, "mute");
  auto quiet = read(rt, **muted);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, Kind::Timeout);

  WebSocketOptions writes;
  writes.write_timeout = 300ms;
  auto stuck = connect(rt, peer.url(), writes);
  ASSERT_TRUE(stuck);
  write(rt, **stuck, "mute");
  std::expected<void, WebSocketError> sent;
  // `sent` starts out as a success, so the loop runs until the first failed write. Early writes
  // succeed because the socket buffers take them in. The bound of 1000 writes of 1 MiB keeps the
  // test finite should no write ever fail.
  for (int i = 0; i < 1000 && sent; ++i) sent = rt.block_on((*stuck)->write_text(std::string(1 << 20, 'w')));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, Kind::Timeout);
}

// The read is given up by a race against a timer, then a second read shows what state that left
// behind.
TEST_F(WebSocketClient, ACancelledReadEndsCancelledAndLeavesTheConnectionClosed) {
  WsPeer peer;
  auto conn = connect(rt, peer.url());
  ASSERT_TRUE(conn);
  WebSocketConnection& c = **conn;
  // The coroutine uses the capture through the lambda object, so the lambda is named and outlives
  // the block_on below; a temporary would be gone too early if the coroutine were run later.
  auto raced = [&c]() -> asio::awaitable<std::expected<WebSocketMessage, WebSocketError>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // Nothing is ever sent: the timer always wins.
    auto reading = c.read();
    auto due = timer.async_wait(asio::use_awaitable);
    // `||` cancels the loser and waits until it has ended, so the first read is over before the
    // second begins. The index names the winner: 0 for the read, 1 for the timer.
    auto first = co_await (std::move(reading) || std::move(due));
    EXPECT_EQ(first.index(), 1u);
    co_return co_await c.read();
  };
  auto after = rt.block_on(raced());
  ASSERT_FALSE(after);
  // The peer sent no close frame, so the error must not claim one. Any other kind will do.
  EXPECT_NE(after.error().kind, Kind::Closed);
}

TEST_F(WebSocketClient, ConnectingFailsClearly) {
  struct Case {
    std::string url;
    Kind kind;
  };
  // The first three fail by the URL itself: a scheme that isn't WebSocket, an IPv6 bracket left
  // open, and a port above 65535. The last is well formed and fails when dialled, as nothing
  // listens there.
  const Case cases[] = {
      {"http://127.0.0.1/", Kind::Invalid},
      {"ws://[::1", Kind::Invalid},
      {"ws://h:99999/", Kind::Invalid},
      {"ws://127.0.0.1:" + std::to_string(ht::closed_port()) + "/", Kind::Connect},
  };
  for (const auto& c : cases) {
    auto conn = connect(rt, c.url);
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().kind, c.kind) << c.url << ": " << conn.error().message;
  }
}

TEST_F(WebSocketClient, TlsIsVerifiedAgainstTheTrustedRootsAndTheHostName) {
  // Declared before the CA whose files it holds, so the folder is removed last.
  mirbex::common::testing::TempDir certs;
  ht::TestCa ca(certs.path);
  WsPeer peer;
  // The front ends the TLS and passes the plain bytes on to the peer, which knows nothing of it.
  ht::TlsFront tls(ca, peer.port());
  const std::string secure = "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ws";
  // Tried before the CA is trusted: the same address must fail now and succeed below, so trust is
  // the one thing that differs.
  auto untrusted = connect(rt, secure);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::Tls);
  TrustedCa trusted(ca);
  auto conn = connect(rt, secure);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->tls());
  write(rt, **conn, "over tls");
  auto echoed = read(rt, **conn);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "over tls");
  const auto closed = rt.block_on((*conn)->close(1000, ""));
  EXPECT_TRUE(closed) << closed.error().message;
  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = connect(rt, "wss://localhost:" + std::to_string(tls.port()) + "/ws");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, Kind::Tls);
}

}  // namespace
