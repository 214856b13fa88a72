// The scripted WebSocket server's handlers that push what another thread
// hands them while they wait for their peer (read_or_woken, wake).

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mirbex/http/testing/ws_script.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::ScriptedWsConnection;
using mirbex::http::testing::ScriptedWsServer;
using Kind = ScriptedWsConnection::Message::Kind;

// What the test hands the connection's handler, and how it ended.
struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
  ScriptedWsConnection* conn = nullptr;
  std::deque<std::string> pushes;
  bool plain_read_next = false;  // the next peer's message read with read()
  std::optional<Kind> ended;

  // `text` pushed by the handler as soon as it is woken.
  void push(const std::string& text) {
    std::lock_guard hold(mutex);
    pushes.push_back(text);
    if (conn != nullptr) conn->wake();
  }
  bool wait_connected() {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return conn != nullptr; });
  }
  std::optional<Kind> wait_ended() {
    std::unique_lock hold(mutex);
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return ended.has_value(); });
    return ended;
  }
};

// Pushes what the hub holds when woken; echoes each message of the peer.
void play(Hub& hub, ScriptedWsConnection& conn) {
  if (!conn.accept()) return;
  {
    std::lock_guard hold(hub.mutex);
    hub.conn = &conn;
  }
  hub.changed.notify_all();
  Kind end = Kind::Error;
  for (bool plain = false;;) {
    const auto got = plain ? conn.read() : conn.read_or_woken();
    if (got.kind == Kind::Woken) {
      std::deque<std::string> out;
      {
        std::lock_guard hold(hub.mutex);
        out.swap(hub.pushes);
        plain = std::exchange(hub.plain_read_next, false);
      }
      bool sent = true;
      for (const auto& text : out) sent = sent && conn.send_text(text);
      if (!sent) break;
      continue;
    }
    plain = false;
    if (got.kind != Kind::Text) {
      end = got.kind;
      break;
    }
    if (!conn.send_text("echo:" + got.data)) break;
  }
  std::lock_guard hold(hub.mutex);
  hub.conn = nullptr;
  hub.ended = end;
  hub.changed.notify_all();
}

struct Client {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};

  explicit Client(std::uint16_t port) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1", "/gateway");
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) { ws.write(asio::buffer(text)); }
};

TEST(ScriptedWs, AWokenHandlerPushesWhileItsPeerSendsNothing) {
  Hub hub;
  ScriptedWsServer server([&hub](const RecordedRequest&, ScriptedWsConnection& conn) { play(hub, conn); });
  Client client(server.port());
  ASSERT_TRUE(hub.wait_connected());
  // The peer has sent nothing: only the wake can bring these.
  hub.push("one");
  EXPECT_EQ(client.read(), "one");
  hub.push("two");
  hub.push("three");
  EXPECT_EQ(client.read(), "two");
  EXPECT_EQ(client.read(), "three");
  // The handler still reads its peer between the pushes.
  client.write("hi");
  EXPECT_EQ(client.read(), "echo:hi");
  client.ws.close(websocket::close_code::normal);
  EXPECT_EQ(hub.wait_ended(), Kind::Closed);
}

TEST(ScriptedWs, AMessageThatComesBesideAWakeIsReadOnceByEitherRead) {
  Hub hub;
  ScriptedWsServer server([&hub](const RecordedRequest&, ScriptedWsConnection& conn) { play(hub, conn); });
  Client client(server.port());
  ASSERT_TRUE(hub.wait_connected());
  // Both at once: the peer's message and the push each arrive, once.
  client.write("a");
  hub.push("p");
  std::multiset<std::string> got{client.read(), client.read()};
  EXPECT_EQ(got, (std::multiset<std::string>{"echo:a", "p"}));
  // A message the waiting read took while the handler was woken is the
  // next plain read()'s.
  {
    std::lock_guard hold(hub.mutex);
    hub.plain_read_next = true;
  }
  hub.push("q");
  EXPECT_EQ(client.read(), "q");
  client.write("b");
  EXPECT_EQ(client.read(), "echo:b");
  client.write("c");
  EXPECT_EQ(client.read(), "echo:c");
}

TEST(ScriptedWs, TheServerEndsAHandlerThatWaitsToBeWoken) {
  Hub hub;
  auto server = std::make_unique<ScriptedWsServer>(
      [&hub](const RecordedRequest&, ScriptedWsConnection& conn) { play(hub, conn); });
  Client client(server->port());
  ASSERT_TRUE(hub.wait_connected());
  server.reset();  // returns once every handler ended
  std::lock_guard hold(hub.mutex);
  EXPECT_TRUE(hub.ended.has_value());
}

}  // namespace
