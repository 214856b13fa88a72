// Streamed replies over real loopback sockets: pieces leave as they are made,
// chunked, the body ends when its source does, and a client that goes away
// cancels the wait for the next piece and drops the body.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirbex::http;
using mirbex::common::async::Channel;
using mirbex::common::testing::wait_until;
using StreamPieces = Channel<std::string>;
using LoopbackConnection = mirbex::http::testing::Connection;

// Gives what the test sends; ends when the test drops its sender.
class StreamQueueBody final : public StreamBody {
 public:
  // Both flags are references into the fixture, so the body must be gone before the fixture is.
  StreamQueueBody(StreamPieces::Receiver rx, std::atomic<int>& dropped, std::atomic<bool>& cut)
      : rx_(std::move(rx)), dropped_(dropped), cut_(cut) {}
  // Tests wait on this count to learn that the server has let go of the body.
  ~StreamQueueBody() override { ++dropped_; }
  // Pieces already queued still come out after the sender is dropped; then the empty optional ends
  // the stream.
  asio::awaitable<std::optional<std::string>> next() override { co_return co_await rx_.recv(); }
  // Read through the flag at the time of the call, so a test can turn a running stream into a
  // failed one.
  bool ended_whole() const override { return !cut_.load(); }

 private:
  StreamPieces::Receiver rx_;
  std::atomic<int>& dropped_;
  std::atomic<bool>& cut_;
};

// Each request to /stream makes a fresh channel: the receiver goes into the response's body, the
// sender stays here for the test to feed. A later request replaces the sender of the one before.
class StreamedReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->get("/stream", [this](Request&, RouteContext&) -> asio::awaitable<Response> {
      auto [tx, rx] = StreamPieces::make(4);
      {
        // The handler runs on the runtime while the test thread takes the sender, hence the lock.
        std::lock_guard hold(mutex);
        sender = std::move(tx);
      }
      // Raised after the sender is stored, so a test that has seen the count may call send() at
      // once.
      ++opened;
      co_return Response::streamed(200, "text/event-stream",
                                   std::make_shared<StreamQueueBody>(std::move(rx), dropped, cut));
    });
    router->layer(error_envelope_layer());
    // Port 0 lets the system pick a free port; the real one is read back below, once the server is
    // bound.
    auto bound = Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {});
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  void TearDown() override {
    {
      // The sender goes first, so that a body still waiting in next() ends before the server is
      // shut down.
      std::lock_guard hold(mutex);
      sender.reset();
    }
    // The server is null when the bind in SetUp failed, as TearDown runs even then.
    if (server) rt.block_on(server->shutdown());
  }

  // Blocks the test thread until the channel has taken the piece; false means that the receiving
  // end is gone. The sender is copied under the lock and used outside it, so the mutex is not held
  // across the wait. The copies die on return, which leaves the fixture's sender as the last one
  // for end_body() to drop.
  bool send(std::string piece) {
    StreamPieces::Sender tx;
    {
      std::lock_guard hold(mutex);
      tx = sender;
    }
    auto work = [tx, piece]() mutable -> asio::awaitable<bool> { co_return co_await tx.send(piece); };
    return rt.block_on(work());
  }
  void end_body() {
    std::lock_guard hold(mutex);
    sender.reset();
  }

  // Reads from the raw socket until `text` has arrived (or the connection ended).
  static std::string read_until(LoopbackConnection& connection, std::string& seen, std::string_view text) {
    char buf[4096];
    // `seen` carries over between calls: text that came with an earlier read is found without
    // reading again, and more than `text` may be in it on return.
    while (seen.find(text) == std::string::npos) {
      boost::system::error_code ec;
      const auto n = connection.socket().read_some(asio::buffer(buf), ec);
      // An ended connection is not reported here; the caller sees it by what is absent from
      // `seen`.
      if (ec) break;
      seen.append(buf, n);
    }
    return seen;
  }

  // Declared first and so destroyed last, after the server and the sender that work on it.
  mirbex::common::async::Runtime rt{2};
  std::unique_ptr<Server> server;
  unsigned short port = 0;
  std::mutex mutex;
  StreamPieces::Sender sender;
  std::atomic<int> opened{0};
  std::atomic<int> dropped{0};
  std::atomic<bool> cut{false};
};

TEST_F(StreamedReplyTest, PiecesLeaveChunkedAsTheyComeAndTheBodyEndsWithItsSource) {
  LoopbackConnection connection(port);
  connection.write_raw("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Until the handler has run there is no sender to send with.
  ASSERT_TRUE(wait_until([&] { return opened.load() == 1; }));
  std::string seen;
  // No piece has been sent yet, so this returns only if the head leaves on its own, without
  // waiting for the body.
  read_until(connection, seen, "\r\n\r\n");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
  EXPECT_NE(seen.find("content-type: text/event-stream\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Content-Length"), std::string::npos) << seen;
  const auto head_end = seen.find("\r\n\r\n") + 4;

  // The first piece arrives before the second is made.
  ASSERT_TRUE(send("event: qr\n\n"));
  read_until(connection, seen, "event: qr\n\n\r\n");
  // The chunk size is in hex: "event: qr" is 9 bytes and the two newlines make 11, or b.
  EXPECT_EQ(seen.substr(head_end), "b\r\nevent: qr\n\n\r\n");
  // Framed as a chunk, an empty piece would read 0\r\n\r\n, which is the mark of the body's end.
  ASSERT_TRUE(send(""));  // skipped
  ASSERT_TRUE(send(std::string(300, 'x')));
  end_body();
  read_until(connection, seen, "0\r\n\r\n");
  // 300 is 12c in hex (256 + 44). Nothing stands between the two chunks, which shows that the
  // empty piece left no trace.
  EXPECT_EQ(seen.substr(head_end), "b\r\nevent: qr\n\n\r\n12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(connection.closed_by_peer());
  EXPECT_TRUE(wait_until([&] { return dropped.load() == 1; }));
}

// A body whose source failed under it ends short: the connection closes
// without the last chunk, so that the client never takes it for whole.
TEST_F(StreamedReplyTest, ABodyThatEndsShortIsCutOffWithoutItsLastChunk) {
  LoopbackConnection connection(port);
  connection.write_raw("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return opened.load() == 1; }));
  std::string seen;
  ASSERT_TRUE(send("part"));
  read_until(connection, seen, "part\r\n");
  // Set before the source ends: the other way round, the server could ask ended_whole() while it
  // still says true and send the last chunk.
  cut = true;
  end_body();
  // This text never comes, so the loop runs until the read fails and `seen` holds all that was
  // sent.
  read_until(connection, seen, "(the connection's end)");
  EXPECT_TRUE(seen.ends_with("\r\n\r\n4\r\npart\r\n")) << seen;
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(StreamedReplyTest, AClientThatGoesAwayCancelsTheWaitAndDropsTheBody) {
  {
    // The inner scope closes the client's socket at its end. Reading the head first makes sure
    // that the handler has run and the body exists.
    LoopbackConnection connection(port);
    connection.write_raw("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string seen;
    read_until(connection, seen, "\r\n\r\n");
    ASSERT_TRUE(seen.starts_with("HTTP/1.1 200 OK\r\n")) << seen;
  }
  // Nothing was ever sent: only the client's close ends the wait.
  EXPECT_TRUE(wait_until([&] { return dropped.load() == 1; }));
  StreamPieces::Sender tx;
  {
    std::lock_guard hold(mutex);
    tx = sender;
  }
  auto work = [tx]() mutable -> asio::awaitable<bool> { co_return co_await tx.send("late"); };
  // The fixture still holds its sender, so the channel was ended from the receiving side; the send
  // gives false instead of queueing the piece.
  EXPECT_FALSE(rt.block_on(work()));  // the receiving end went with the body
}

// HTTP/1.0 knows no chunked coding, so the pieces travel bare and the close marks the end.
TEST_F(StreamedReplyTest, HttpTenGetsTheBodyUntilTheCloseAndHeadGetsNoBody) {
  {
    LoopbackConnection connection(port);
    connection.write_raw("GET /stream HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return opened.load() == 1; }));
    ASSERT_TRUE(send("data: 1\n\n"));
    end_body();
    std::string seen;
    read_until(connection, seen, "data: 1\n\n");
    EXPECT_TRUE(seen.starts_with("HTTP/1.0 200 OK\r\n")) << seen;
    EXPECT_EQ(seen.find("Transfer-Encoding"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\ndata: 1\n\n")) << seen;
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // HEAD is answered through the GET route, so the handler makes a body here as well.
  const auto head = mirbex::http::testing::send_request(port, "HEAD", "/stream");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // One body from the GET and one from the HEAD. The second is dropped although its sender is
  // still held: the server doesn't wait for a source it won't send from.
  EXPECT_TRUE(wait_until([&] { return dropped.load() == 2; }));
}

}  // namespace
