// What bounds the server's memory and descriptors: the shared body memory
// budget, WebSocket message and frame limits, the connection cap, and
// running out of descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/unfinished_message.hpp"
#include "server_fixture.hpp"

using namespace mirbex::http;
using namespace mirbex::http::testing;
using namespace server_test;

namespace {

constexpr std::size_t kBudget = 1024 * 1024;
constexpr std::size_t kHeld = 800000;

std::string post_head(std::size_t length, bool expect_continue = false) {
  return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

class BodyMemoryTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.body_memory_budget = kBudget;
    start(options);
  }

  // Starts an upload of kHeld bytes that holds its memory until finished.
  void hold_memory(Connection& upload) {
    upload.write_raw(post_head(kHeld) + std::string(1000, 'a'));
    ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() == kHeld; }));
  }

  void finish_held_upload(Connection& upload) {
    upload.write_raw(std::string(kHeld - 1000, 'a'));
    Reply reply = upload.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::to_string(kHeld));
  }
};

}  // namespace

TEST_F(BodyMemoryTest, BodyWaitsWhileOthersHoldTheBudgetThenProceeds) {
  // Alone, a body larger than the whole budget is read.
  Reply alone = send_request(port, "POST", "/size", std::string(2 * kBudget, 'a'));
  EXPECT_EQ(alone.body, std::to_string(2 * kBudget));
  ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() == 0; }));

  Connection first(port);
  hold_memory(first);
  Connection second(port);
  second.write_raw(post_head(600000, true));
  // No room: the second body waits and is not invited yet.
  ASSERT_TRUE(wait_until([&] { return server->body_memory_waiters() == 1; }));
  finish_held_upload(first);
  EXPECT_EQ(second.read_reply().status, 100);
  second.write_raw(std::string(600000, 'b'));
  Reply reply = second.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "600000");
  EXPECT_TRUE(wait_until([&] { return server->body_memory_in_use() == 0; }));
  expect_healthy();
}

TEST_F(BodyMemoryTest, WebSocketMessageWaitsWhileABodyHoldsTheBudget) {
  Connection upload(port);
  hold_memory(upload);
  WsClient client(port, "/ws-size");
  client.send(std::string(400000, 'w'));
  ASSERT_TRUE(wait_until([&] { return server->body_memory_waiters() == 1; }));
  finish_held_upload(upload);
  EXPECT_EQ(client.receive().value_or("<none>"), "size:400000");
  client.close();
  EXPECT_TRUE(wait_until([&] { return server->body_memory_in_use() == 0; }));
}

// An idle WebSocket holds none of the budget (nor a buffer): each of these
// waits for its next message, its read under way (a ping answered, which
// the server does inside the read); a message on one of them then holds its
// memory only while it is read.
TEST_F(BodyMemoryTest, IdleWebSocketsHoldNoneOfTheBudget) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 8; ++i) {
    auto& socket = *idle.emplace_back(std::make_unique<Connection>(port));
    socket.write_raw(
        "GET /ws-size HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(socket.read_reply().status, 101);
    // A ping without payload, masked with a zero key; its pong is 0x8A 0.
    socket.write_raw(std::string("\x89\x80\0\0\0\0", 6));
    std::string pong(2, '\0');
    boost::asio::read(socket.socket(), boost::asio::buffer(pong));
    EXPECT_EQ(pong, std::string("\x8a\0", 2));
  }
  EXPECT_EQ(server->body_memory_in_use(), 0u);
  WsClient client(port, "/ws-size");
  client.send(std::string(100000, 'w'));
  EXPECT_EQ(client.receive().value_or("<none>"), "size:100000");
  client.close();
  EXPECT_TRUE(wait_until([&] { return server->body_memory_in_use() == 0; }));
}

TEST_F(BodyMemoryTest, BodyStillWithoutRoomAtItsDeadlineGets503) {
  ServerOptions options;
  options.body_memory_budget = kBudget;
  options.body_timeout = std::chrono::seconds(1);
  restart(options);
  // An unfinished WebSocket message holds the memory: it has no deadline.
  WsClient holder(port, "/ws-size");
  ASSERT_TRUE(holder.send_frame(std::string(kHeld, 'w'), false));
  ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() >= kHeld; }));
  Connection refused(port);
  refused.write_raw(post_head(600000, true));
  Reply reply = refused.read_reply();
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(refused.closed_by_peer());
  ASSERT_TRUE(holder.send_frame("end", true));
  EXPECT_EQ(holder.receive().value_or("<none>"), "size:" + std::to_string(kHeld + 3));
}

// Three clients that never finish a 45 MiB message take what large bodies
// and messages may use (at default settings): small bodies and messages of
// other clients still go through at once, and the third large one gets only
// what is left of the pool, then waits.
TEST_F(ServerTest, SmallBodiesAndMessagesPassWhileUnfinishedLargeMessagesHoldTheBudget) {
  constexpr std::size_t kMessage = 45 * 1024 * 1024;
  UnfinishedMessage first(port);
  UnfinishedMessage second(port);
  UnfinishedMessage third(port);
  ASSERT_TRUE(first.upgraded() && second.upgraded() && third.upgraded());
  ASSERT_EQ(first.push(kMessage, 10000), kMessage);
  ASSERT_EQ(second.push(kMessage, 10000), kMessage);
  ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() >= 2 * kMessage; }));
  // The third sends what the server takes, until the server stops taking.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server->body_memory_waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_LT(third.push(kMessage, 100), kMessage);
  }
  ASSERT_EQ(server->body_memory_waiters(), 1U);
  EXPECT_LE(server->body_memory_in_use(), ServerOptions{}.body_memory_budget);

  const std::string small(64 * 1024, 's');
  WsClient client(port, "/ws-size");
  client.send(small);
  EXPECT_EQ(client.receive().value_or("<none>"), "size:65536");
  EXPECT_EQ(send_request(port, "POST", "/size", small).body, "65536");
  Connection chunked(port);
  chunked.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + small +
                    "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_reply().body, "65536");
  // Another small message on the same connection, while the large ones still wait.
  client.send("again");
  EXPECT_EQ(client.receive().value_or("<none>"), "size:5");
  EXPECT_EQ(server->body_memory_waiters(), 1U);
}

// A client that resets its connection while its unfinished message waits
// for memory gives back what the message holds, and its connection, at once
// rather than when the memory wait ends; the other messages go on.
TEST_F(BodyMemoryTest, ResetWhileAMessageWaitsForMemoryReleasesItAtOnce) {
  WsClient holder(port, "/ws-size");
  ASSERT_TRUE(holder.send_frame(std::string(kHeld, 'w'), false));
  ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() >= kHeld; }));
  const std::size_t held = server->body_memory_in_use();
  UnfinishedMessage waiting(port);
  ASSERT_TRUE(waiting.upgraded());
  const std::size_t open = server->connection_count();
  waiting.push(UnfinishedMessage::kFrame, 100);
  ASSERT_TRUE(wait_until([&] { return server->body_memory_waiters() == 1; }));
  ASSERT_GT(server->body_memory_in_use(), held);
  waiting.reset();
  EXPECT_TRUE(wait_until([&] {
    return server->body_memory_waiters() == 0 && server->body_memory_in_use() == held &&
           server->connection_count() == open - 1;
  }));
  ASSERT_TRUE(holder.send_frame("end", true));
  EXPECT_EQ(holder.receive().value_or("<none>"), "size:" + std::to_string(kHeld + 3));
}

TEST_F(ServerTest, WebSocketMessagesUpTo64MiBInFramesUpTo16MiB) {
  const std::string message(17 * 1024 * 1024, 'm');
  WsClient client(port, "/ws-size");
  ASSERT_TRUE(client.send_frames(message, 1024 * 1024));
  EXPECT_EQ(client.receive().value_or("<none>"), "size:" + std::to_string(message.size()));
  const std::string whole_frame(16 * 1024 * 1024, 'f');
  ASSERT_TRUE(client.send_frames(whole_frame, whole_frame.size()));
  EXPECT_EQ(client.receive().value_or("<none>"), "size:" + std::to_string(whole_frame.size()));
  // One byte more in a single frame is over the frame limit: the server fails
  // the connection (its close frame may be lost to the reset of the unread rest).
  client.send_frame(whole_frame + "f", true);
  EXPECT_FALSE(client.receive().has_value());
  expect_healthy();
}

TEST_F(ServerTest, WebSocketMessageOverTheMessageLimitIsRefused) {
  ServerOptions options;
  options.websocket_message_limit = 1024 * 1024;
  options.websocket_frame_limit = 256 * 1024;
  restart(options);
  WsClient client(port, "/ws-size");
  ASSERT_TRUE(client.send_frames(std::string(1024 * 1024, 'm'), 256 * 1024));
  EXPECT_EQ(client.receive().value_or("<none>"), "size:1048576");
  client.send_frames(std::string(1024 * 1024 + 1, 'm'), 256 * 1024);
  EXPECT_FALSE(client.receive().has_value());
  EXPECT_EQ(client.close_code(), 1009);
  expect_healthy();
}

TEST_F(ServerTest, AtTheConnectionCapTheConnectionIdleLongestMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  restart(options);
  Connection kept_alive(port);
  EXPECT_EQ(kept_alive.request("GET", "/health").status, 200);
  // Its worker marks it idle once the reply's write has completed, which
  // may come after the client has read the reply: only then has it waited
  // longer than a connection accepted next.
  ASSERT_TRUE(wait_until([&] { return server->peer_waiting_count() == 1; }));
  Connection silent(port);  // sends nothing
  ASSERT_TRUE(wait_until([&] { return server->connection_count() == 2; }));
  Connection busy(port);
  busy.write_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return slow_entered.load(); }));

  Connection fourth(port);
  EXPECT_EQ(fourth.request("GET", "/health").status, 200);
  EXPECT_TRUE(kept_alive.closed_by_peer());
  Connection fifth(port);
  EXPECT_EQ(fifth.request("GET", "/health").status, 200);
  EXPECT_TRUE(silent.closed_by_peer());
  // The busy connection was never a candidate, and the fourth has been idle
  // for a shorter time than the silent one was.
  EXPECT_EQ(fourth.request("GET", "/health").status, 200);
  release_slow.set();
  EXPECT_EQ(busy.read_reply().status, 200);
  EXPECT_LE(server->connection_count(), 3u);
}

// A connection still sending its request head makes room too, the one that
// has waited longest first; a head that is complete is never cut off.
TEST_F(ServerTest, AtTheConnectionCapAHalfSentHeadMakesRoomOldestFirst) {
  ServerOptions options;
  options.max_connections = 2;
  restart(options);
  const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\n";
  Connection older(port);
  older.write_raw(start);
  ASSERT_TRUE(wait_until([&] { return server->connection_count() == 1; }));
  Connection newer(port);
  newer.write_raw(start);
  ASSERT_TRUE(wait_until([&] { return server->connection_count() == 2; }));

  Connection third(port);
  EXPECT_EQ(third.request("GET", "/health").status, 200);
  EXPECT_TRUE(older.closed_by_peer());
  newer.write_raw("\r\n");
  EXPECT_EQ(newer.read_reply().status, 200);
  EXPECT_EQ(third.request("GET", "/health").status, 200);
}

// Whatever each waits for (its next request, the rest of its head, more of
// its body), the connection that has waited longest for its peer makes room
// for a new one, and the other stays and is answered once it has sent the
// rest. One worker, so that a connection has begun its wait before the next
// one is taken in.
TEST_F(ServerTest, AtTheConnectionCapTheConnectionWaitingLongestForItsPeerMakesRoom) {
  enum class Wait { Idle, Head, Body };
  const std::pair<Wait, const char*> waits[] = {
      {Wait::Idle, "idle"}, {Wait::Head, "half a head"}, {Wait::Body, "half a body"}};
  // The connection, the `count`th, begins its wait.
  const auto begin = [&](Connection& connection, Wait wait, std::size_t count) {
    const std::size_t held = server->body_memory_in_use();
    switch (wait) {
      case Wait::Idle:
        EXPECT_EQ(connection.request("GET", "/health").status, 200);
        // Idle from when its worker has seen the reply's write complete,
        // which may come after the client has read it.
        EXPECT_TRUE(wait_until([&] { return server->peer_waiting_count() == count; }));
        break;
      case Wait::Head:
        connection.write_raw("GET /health HTTP/1.1\r\nHost: x\r\n");
        break;
      case Wait::Body:
        connection.write_raw(post_head(10) + "ab");
        // Its memory is held as it starts to read the body.
        EXPECT_TRUE(wait_until([&] { return server->body_memory_in_use() == held + 10; }));
        break;
    }
    EXPECT_TRUE(wait_until([&] { return server->connection_count() == count; }));
  };
  const auto finish = [](Connection& connection, Wait wait) {
    switch (wait) {
      case Wait::Idle:
        return connection.request("GET", "/health");
      case Wait::Head:
        connection.write_raw("\r\n");
        return connection.read_reply();
      case Wait::Body:
        connection.write_raw("cdefghij");
        return connection.read_reply();
    }
    return Reply{};
  };
  for (const auto& [older_wait, older_name] : waits) {
    for (const auto& [newer_wait, newer_name] : waits) {
      SCOPED_TRACE(std::string(older_name) + ", then " + newer_name);
      ServerOptions options;
      options.max_connections = 2;
      options.threads = 1;
      restart(options);
      Connection older(port);
      begin(older, older_wait, 1);
      Connection newer(port);
      begin(newer, newer_wait, 2);
      Connection third(port);
      EXPECT_EQ(third.request("GET", "/health").status, 200);
      EXPECT_TRUE(older.closed_by_peer());
      const Reply reply = finish(newer, newer_wait);
      EXPECT_EQ(reply.status, 200);
      if (newer_wait == Wait::Body) {
        EXPECT_EQ(reply.body, "10");
      }
      EXPECT_LE(server->connection_count(), 2u);
    }
  }
}

// A body waiting for memory (an unfinished WebSocket message holds it)
// makes room at the cap as a stalled one does, whether its length was
// declared or it comes in chunks; the message goes on.
TEST_F(BodyMemoryTest, AtTheConnectionCapABodyWaitingForMemoryMakesRoom) {
  const std::pair<const char*, std::string> cases[] = {
      {"a declared length", post_head(600000)},
      {"chunks", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n927c0\r\n" +
                     std::string(300000, 'c')},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    ServerOptions options;
    options.body_memory_budget = kBudget;
    options.max_connections = 2;
    // Only room made at once can answer the new connection in time.
    options.body_timeout = std::chrono::hours(1);
    restart(options);
    WsClient holder(port, "/ws-size");
    ASSERT_TRUE(holder.send_frame(std::string(kHeld, 'w'), false));
    ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() >= kHeld; }));
    Connection waiting(port);
    waiting.write_raw(request);
    ASSERT_TRUE(wait_until([&] { return server->body_memory_waiters() == 1; }));
    Connection third(port);
    EXPECT_EQ(third.request("GET", "/health").status, 200);
    EXPECT_TRUE(waiting.closed_by_peer());
    EXPECT_TRUE(wait_until([&] { return server->body_memory_waiters() == 0; }));
    ASSERT_TRUE(holder.send_frame("end", true));
    EXPECT_EQ(holder.receive().value_or("<none>"), "size:" + std::to_string(kHeld + 3));
  }
}

TEST_F(ServerTest, AtTheCapWithNoneIdleANewConnectionWaitsForASlot) {
  ServerOptions options;
  options.max_connections = 1;
  restart(options);
  Connection busy(port);
  busy.write_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return slow_entered.load(); }));
  auto waiting = std::async(std::launch::async, [p = port] { return send_request(p, "GET", "/health"); });
  release_slow.set();
  EXPECT_EQ(busy.read_reply().status, 200);
  EXPECT_EQ(waiting.get().status, 200);
  // Once its reply was out, the first connection was idle and made room.
  EXPECT_TRUE(busy.closed_by_peer());
}

// A connection whose reply is out and that lingers only to drop the rest of
// a body nobody reads (a route that does not exist, a JSON route sent
// another type) is closed first at the cap, before a kept-alive one that has
// been idle longer. One worker, so that each connection has begun its wait
// before the next one is taken in.
TEST_F(ServerTest, AtTheConnectionCapALingeringUnreadBodyIsClosedFirst) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a route that does not exist",
       "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
       "{\"name\"",
       404},
      {"a JSON route sent another type",
       "POST /typed-json HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nname",
       415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_connections = 2;
    options.threads = 1;
    restart(options);
    Connection kept_alive(port);
    EXPECT_EQ(kept_alive.request("GET", "/health").status, 200);
    Connection unread(port);
    unread.write_raw(c.request);
    EXPECT_EQ(unread.read_reply().status, c.status);
    // The end of the reply's stream: the server lingers now, and its
    // connection counts as waiting.
    ASSERT_TRUE(unread.closed_by_peer());
    Connection third(port);
    EXPECT_EQ(third.request("GET", "/health").status, 200);
    EXPECT_EQ(kept_alive.request("GET", "/health").status, 200);
    EXPECT_LE(server->connection_count(), 2u);
  }
}

// A body whose bytes trickle in below the minimum rate waits since about
// its start, however recently its last byte came: at the cap it is closed
// before a kept-alive connection that went idle after the body began and
// before its last byte.
TEST_F(ServerTest, AtTheConnectionCapATricklingBodyIsJudgedByItsRateNotItsLastByte) {
  ServerOptions options;
  options.max_connections = 2;
  options.threads = 1;
  options.min_transfer_rate = 1'000'000'000;  // a byte earns a nanosecond
  restart(options);
  Connection trickling(port);
  trickling.write_raw(post_head(10) + "a");
  // Its memory is held as it starts to read the body.
  ASSERT_TRUE(wait_until([&] { return server->body_memory_in_use() == 10; }));
  Connection kept_alive(port);
  EXPECT_EQ(kept_alive.request("GET", "/health").status, 200);
  trickling.write_raw("b");
  Connection third(port);
  EXPECT_EQ(third.request("GET", "/health").status, 200);
  EXPECT_TRUE(trickling.closed_by_peer());
  EXPECT_EQ(kept_alive.request("GET", "/health").status, 200);
}

namespace {

// GET /big?bytes=`body` on a connection with a small receive buffer, so
// that the server's writes wait for the reads, read `chunk` bytes at a time
// with `pause` after each: the bytes of the reply's body received before
// the connection ended.
std::size_t read_slowly(unsigned short port, std::size_t body, std::size_t chunk,
                        std::chrono::milliseconds pause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int window = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET /big?bytes=" + std::to_string(body) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::size_t received = 0;
  std::string head;
  bool in_body = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    std::vector<char> buffer(chunk);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      if (!in_body) {
        head.append(got);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        if (!head.starts_with("HTTP/1.1 200")) break;
        received += head.size() - end - 4;
      } else {
        received += got.size();
      }
      std::this_thread::sleep_for(pause);
    }
  }
  ::close(fd);
  return received;
}

}  // namespace

// A reply is judged by its pace, not by one deadline for the whole: read at
// about 6 MB a second, a 40 MiB reply takes twice its write timeout or more
// (all but what the socket buffers hold waits for the reads) and is still
// written whole; one whose client stops reading is cut a write timeout
// after its last bytes left. (The client may be held up to a write timeout
// between two reads, as a busy machine may hold it.)
TEST_F(ServerTest, AReplyGoesOnPastItsWriteTimeoutWhileItsClientReadsOn) {
  ServerOptions options;
  options.write_timeout = 3s;
  restart(options);
  constexpr std::size_t kBody = 40 * 1024 * 1024;
  EXPECT_EQ(read_slowly(port, kBody, 64 * 1024, 10ms), kBody);

  Connection stopped(port);
  stopped.write_raw("GET /big?bytes=" + std::to_string(kBody) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return server->connection_count() == 1; }));
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
  expect_healthy();
}

// The upgrade request for the echo WebSocket as a plain request (its reply
// is read, then the connection closes).
Reply upgrade_reply(unsigned short port) {
  return send_request(port, "GET", "/ws", {},
                      {{"Upgrade", "websocket"},
                       {"Connection", "Upgrade"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}});
}

// WebSockets never take the connections kept for plain requests: past the
// WebSocket cap (the connection cap less an eighth, at least 16, or the
// option) an upgrade gets 503 with a Retry-After and the cap named, and
// requests on new connections are still answered while every WebSocket
// stays open; once one closes, the next upgrade is taken.
TEST_F(ServerTest, WebSocketsPastTheirCapAreRefusedAndPlainRequestsStillFindRoom) {
  struct Case {
    const char* name;
    std::size_t max_connections;
    std::size_t max_websockets;
    std::size_t expected_cap;
  };
  const Case cases[] = {
      {"from the connection cap", 40, 0, 24},
      {"a cap of its own", 40, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_connections = c.max_connections;
    options.max_websockets = c.max_websockets;
    restart(options);
    EXPECT_EQ(server->websocket_limit(), c.expected_cap);
    std::vector<std::unique_ptr<WsClient>> held;
    for (std::size_t i = 0; i < c.expected_cap; ++i) {
      held.push_back(std::make_unique<WsClient>(port, "/ws"));
      held.back()->send("hello");
      ASSERT_EQ(held.back()->receive(), "echo:hello") << i;
    }
    EXPECT_EQ(server->websocket_count(), c.expected_cap);
    const auto refused = upgrade_reply(port);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_NE(refused.body.find("\"code\":\"SERVICE_UNAVAILABLE\""), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("\"limit\":" + std::to_string(c.expected_cap)), std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("at most " + std::to_string(c.expected_cap)), std::string::npos);
    // Kept alive, more of them than the connections left over.
    std::vector<std::unique_ptr<Connection>> plain;
    for (std::size_t i = 0; i < c.max_connections; ++i) {
      plain.push_back(std::make_unique<Connection>(port));
      EXPECT_EQ(plain.back()->request("GET", "/health").status, 200) << i;
    }
    for (const auto& ws : held) {
      ws->send("still");
      EXPECT_EQ(ws->receive(), "echo:still");
    }
    held.back()->close();
    held.pop_back();
    ASSERT_TRUE(wait_until([&] { return server->websocket_count() == c.expected_cap - 1; }));
    held.push_back(std::make_unique<WsClient>(port, "/ws"));
    held.back()->send("back");
    EXPECT_EQ(held.back()->receive(), "echo:back");
  }
}

namespace {

// Sets the soft open-file limit for the life of the object.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

 private:
  rlimit saved_{};
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

constexpr int kMaxCrowd = 1000;

// What each connection of a crowd sends.
enum class Crowding {
  Nothing,
  HalfHead,  // the start of a request head and no more
  HalfBody,  // a whole head and the first tenth of its body
  Upgrade,   // the echo WebSocket's upgrade, its reply read, then nothing
};

// So many connections that send the same.
struct Crowd {
  int count = 0;
  Crowding crowding = Crowding::Nothing;
};
constexpr std::size_t kMaxCrowds = 3;

// A child process (with descriptors of its own) that opens the crowds'
// connections to the server, one crowd after the other, then asks GET
// /health on one more connection and POST /size with a whole body on
// another, and reports their replies' statuses (0: none within 10 s, or the
// server closed the connection; -1: it could not connect). A `quiet_probe`
// says nothing for its first second.
class IdleCrowd {
 public:
  IdleCrowd(unsigned short port, std::initializer_list<Crowd> crowds, bool quiet_probe = false) {
    std::array<Crowd, kMaxCrowds> kept{};
    std::size_t n = 0;
    for (const auto& crowd : crowds)
      if (n < kMaxCrowds) kept[n++] = {std::min(crowd.count, kMaxCrowd), crowd.crowding};
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      run_child(port, kept, quiet_probe, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }

  ~IdleCrowd() {
    if (hold_ >= 0) ::close(hold_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  // The statuses of the /health probe and of the POST probe.
  std::pair<int, int> statuses() {
    int status[2] = {-2, -2};
    if (report_ < 0 || ::read(report_, status, sizeof status) != sizeof status) return {-2, -2};
    return {status[0], status[1]};
  }

 private:
  // The status of one request on a new connection (see the class).
  static int probe(const sockaddr* where, socklen_t size, const char* request, std::size_t length,
                   bool quiet) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, where, size) != 0) return -1;
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int status = 0;
    char line[16] = {};
    std::size_t got = 0;
    // Nothing may close a quiet one while nobody else arrives.
    pollfd closed{fd, POLLIN | POLLRDHUP, 0};
    const bool kept = !quiet || ::poll(&closed, 1, 1000) == 0;
    if (kept && ::write(fd, request, length) == static_cast<ssize_t>(length)) {
      while (got < 12) {
        const ssize_t n = ::read(fd, line + got, 12 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    if (got == 12 && line[9] >= '0' && line[9] <= '9') {
      status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    }
    return status;
  }

  // Runs in the forked child: system calls only, no allocation.
  [[noreturn]] static void run_child(unsigned short port, const std::array<Crowd, kMaxCrowds>& crowds,
                                     bool quiet_probe, int report, int hold) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    int status[2] = {-1, -1};
    bool connected = true;
    static const char half_head[] = "GET /health HTTP/1.1\r\nHost: x\r\n";
    static const char half_body[] = "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";
    static const char upgrade[] =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (const auto& crowd : crowds) {
      for (int i = 0; i < crowd.count && connected; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        connected = fd >= 0 && ::connect(fd, where, sizeof address) == 0;
        if (!connected) break;
        if (crowd.crowding == Crowding::HalfHead) (void)!::write(fd, half_head, sizeof half_head - 1);
        if (crowd.crowding == Crowding::HalfBody) (void)!::write(fd, half_body, sizeof half_body - 1);
        if (crowd.crowding == Crowding::Upgrade) {
          timeval wait{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
          (void)!::write(fd, upgrade, sizeof upgrade - 1);
          // The reply's head (a 101, or a refusal and the connection closed).
          char reply[512];
          std::size_t got = 0;
          while (got < 4 || std::memcmp(reply + got - 4, "\r\n\r\n", 4) != 0) {
            const ssize_t n = ::read(fd, reply + got, got < sizeof reply ? 1 : 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
        }
      }
    }
    if (connected) {
      static const char health[] = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      static const char post[] =
          "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
      status[0] = probe(where, sizeof address, health, sizeof health - 1, quiet_probe);
      status[1] = probe(where, sizeof address, post, sizeof post - 1, false);
    }
    (void)!::write(report, status, sizeof status);
    char c;
    while (::read(hold, &c, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;  // the child's result
  int hold_ = -1;    // closing it ends the child
};

}  // namespace

// /health and a request with a body answer at once while idle sockets,
// sockets that sent half a request head or a head and part of its body, or
// WebSockets crowd the server: at the default cap under a soft limit of 1024
// (the cap keeps descriptors in reserve), and below a cap set too high for
// the descriptors left (the spare descriptor lets the server take the new
// connection in place of a waiting one, or, when WebSockets hold them all,
// answer it once and close it).
TEST_F(ServerTest, HealthAnswersAtOnceWhileIdleOrHalfSentConnectionsCrowdTheServer) {
  struct Case {
    const char* name;
    bool few_descriptors;  // soft limit a little above what is open; else 1024
    std::size_t max_connections;
    std::initializer_list<Crowd> crowds;
    std::size_t expected_cap;
    bool quiet_probe = false;
  };
  const Case cases[] = {
      {"a thousand idle sockets, soft limit 1024", false, 0, {{1000, Crowding::Nothing}}, 768},
      {"descriptors run out below the cap", true, 1000, {{200, Crowding::Nothing}}, 1000},
      {"a thousand half-sent heads, soft limit 1024", false, 0, {{1000, Crowding::HalfHead}}, 768},
      {"half-sent heads while descriptors run out below the cap",
       true,
       1000,
       {{200, Crowding::HalfHead}},
       1000},
      {"a thousand half-sent bodies, soft limit 1024", false, 0, {{1000, Crowding::HalfBody}}, 768},
      {"half-sent bodies while descriptors run out below the cap",
       true,
       1000,
       {{200, Crowding::HalfBody}},
       1000},
      // The flood of a hostile local client: WebSockets, idle sockets and
      // bodies that stopped, each past what the server has room for.
      {"WebSockets, idle sockets and half-sent bodies at the WebSocket cap",
       false,
       100,
       {{84, Crowding::Upgrade}, {150, Crowding::Nothing}, {100, Crowding::HalfBody}},
       100},
      {"WebSockets, idle sockets and half-sent bodies while descriptors run out",
       true,
       1000,
       {{20, Crowding::Upgrade}, {150, Crowding::Nothing}, {100, Crowding::HalfBody}},
       1000},
      // None of them waits for its peer, so none can make room: the
      // connection taken in with the spare descriptor is answered once.
      {"WebSockets hold every descriptor below both caps", true, 1000, {{200, Crowding::Upgrade}}, 1000},
      // Taken in with the spare, it stays until it speaks or its head's time
      // ends: a failed accept with nobody on the queue closes nothing.
      {"a quiet probe while WebSockets hold every descriptor",
       true,
       1000,
       {{200, Crowding::Upgrade}},
       1000,
       true},
  };
  for (const auto& c : cases) {
    rt.block_on(server->shutdown());
    std::optional<SoftFileLimit> limit;
    if (!c.few_descriptors) limit.emplace(1024);
    ServerOptions options;
    options.max_connections = c.max_connections;
    // More workers than descriptors to spare: each must have its reactor
    // before the first connection it is handed.
    if (c.few_descriptors) options.threads = 48;
    start(options);
    if (c.few_descriptors) limit.emplace(open_descriptors() + 40);
    EXPECT_EQ(server->connection_limit(), c.expected_cap) << c.name;
    {
      IdleCrowd crowd(port, c.crowds, c.quiet_probe);
      const auto [health, post] = crowd.statuses();
      EXPECT_EQ(health, 200) << c.name;
      EXPECT_EQ(post, 200) << c.name;
      EXPECT_LE(server->connection_count(), server->connection_limit()) << c.name;
      if (c.crowds.begin()->crowding == Crowding::Upgrade) {
        EXPECT_GT(server->websocket_count(), 0U) << c.name;
      }
    }
    rt.block_on(server->shutdown());
    limit.reset();
    start({});
    expect_healthy();
  }
}
