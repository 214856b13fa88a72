// The real mirbex-core executable under a low open-file limit (prlimit), and
// local clients that open WebSocket connections until the server refuses
// one, in local and in normal mode: the refusal names the cap, and
// `/health` and a login are still answered while every admitted connection
// stays open, and while idle connections and requests whose body stopped
// part-way crowd it besides.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "raw_http.hpp"

namespace websocket_limits_test {

using namespace mirbex::app::testing;
using mirbex::Json;

constexpr std::string_view kToken = "websocket-limits-test-local-token-0123456789";
constexpr std::string_view kSecret = "websocket-limits-test-jwt-secret-0123456789abcdef";
// Descriptors the server may open: its own (database, logs, workers) and
// fewer than a hundred connections.
constexpr std::string_view kOpenFiles = "--nofile=150:150";

// How the server is started and how its clients authenticate: the local
// token in local mode, a session token of the server's secret otherwise.
struct Mode {
  const char* name;
  bool local;
};

struct Client {
  unsigned short port = 0;
  std::string credential;  // a request header line

  std::string head_of(std::string_view method, std::string_view target) const {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + credential;
  }
  std::string upgrade_request() const {
    return head_of("GET", "/ws") +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // One request on a new connection, closed after it.
  RawReply ask(const std::string& request) const {
    const int fd = connect_loopback(port);
    if (fd < 0) return {};
    auto reply = raw_round_trip(fd, request);
    ::close(fd);
    return reply;
  }
};

// Closes the descriptors it holds when it goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (const int fd : fds) ::close(fd);
  }
};

// Clients open WebSockets on a server of 150 descriptors until one is
// refused. The refusal is a 503 with a Retry-After that names the cap, the
// cap is what was admitted, and with all of them held, and a hundred plain
// connections that ask nothing besides, `/health` and (in normal mode) a
// login are answered, again and again (more than the connections the server
// keeps for plain requests, each closed after its answer).
TEST(WebSocketLimits, AtTheWebSocketCapHealthAndALoginAreStillAnswered) {
  const Mode modes[] = {{"local mode", true}, {"normal mode", false}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const mirbex::common::testing::TempDir tmp("mirbex-core-test");
    std::vector<std::string> args = {
        std::string(kOpenFiles),     MIRBEX_CORE_BINARY, "--port", "0", "--data-dir",
        (tmp.path / "data").string()};
    if (mode.local) args.insert(args.begin() + 2, "--local");
    Client client;
    std::vector<std::string> env;
    if (mode.local) {
      env.push_back("MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken));
      client.credential = "x-mirbex-local-token: " + std::string(kToken) + "\r\n";
    } else {
      env.push_back("JWT_SECRET=" + std::string(kSecret));
      const auto token = mirbex::auth::JwtService(std::string(kSecret)).sign("limits-user", "limits");
      ASSERT_TRUE(token.has_value());
      client.credential = "Authorization: Bearer " + *token + "\r\n";
    }
    Child child(args, env, {}, "/usr/bin/prlimit");
    const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(ready.has_value());
    client.port = port_of(*ready);
    ASSERT_NE(client.port, 0) << *ready;

    Held held;
    RawReply refused;
    for (int i = 0; i < 150 && refused.status == 0; ++i) {
      const int fd = connect_loopback(client.port);
      ASSERT_GE(fd, 0) << "connection " << i;
      auto reply = raw_round_trip(fd, client.upgrade_request());
      if (reply.status == 101) {
        held.fds.push_back(fd);
        continue;
      }
      ::close(fd);
      refused = std::move(reply);
    }
    ASSERT_EQ(refused.status, 503) << refused.head;
    EXPECT_NE(refused.head.find("Retry-After: 5"), std::string::npos) << refused.head;
    const auto body = Json::parse(refused.body);
    EXPECT_EQ(body.value("code", ""), "SERVICE_UNAVAILABLE");
    ASSERT_TRUE(body.contains("details"));
    const auto limit = body["details"].value("limit", 0);
    EXPECT_EQ(static_cast<std::size_t>(limit), held.fds.size());
    EXPECT_NE(body.value("error", "").find("at most " + std::to_string(limit)), std::string::npos);
    EXPECT_GT(limit, 16);

    // Plain connections that ask nothing, past the connections left over:
    // the ones waiting longest make room for each new request.
    Held idle;
    for (int i = 0; i < 100; ++i) {
      const int fd = connect_loopback(client.port);
      ASSERT_GE(fd, 0) << "idle connection " << i;
      idle.fds.push_back(fd);
    }
    const std::string login = R"({"username":"admin","password":"not-the-password"})";
    for (int round = 0; round < 40; ++round) {
      EXPECT_EQ(client.ask(client.head_of("GET", "/health") + "Connection: close\r\n\r\n").status, 200)
          << round;
      if (mode.local) continue;  // no login road: the desktop client holds the local token
      const auto answered =
          client.ask(client.head_of("POST", "/login") + "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(login.size()) + "\r\nConnection: close\r\n\r\n" + login);
      // The password judged, or, after a few, the login limiter's refusal of
      // this client (every loopback address is one).
      if (round == 0 || answered.status != 429) {
        EXPECT_EQ(answered.status, 401) << round << answered.body;
      }
    }
    // Every admitted connection is still open: one more is still refused.
    EXPECT_EQ(client.ask(client.upgrade_request()).status, 503);
  }
}

// A hostile local client on a server of 200 descriptors (a cap of 100
// connections, 84 of them WebSockets) holds every WebSocket, 150 idle
// connections and 100 logins that sent their head and a tenth of their body,
// then nothing more: `/health` and a login on new connections are answered,
// again and again, each within a 10 s bound (in well under a second:
// connection_limits_bench has the figure), as the connections that stalled
// longest make room.
TEST(WebSocketLimits, UnderAFloodOfBodiesThatStoppedHealthAndALoginAreStillAnswered) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const std::vector<std::string> args = {"--nofile=200:200", MIRBEX_CORE_BINARY,          "--port", "0",
                                         "--data-dir",       (tmp.path / "data").string()};
  Child child(args, {"JWT_SECRET=" + std::string(kSecret)}, {}, "/usr/bin/prlimit");
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  Client client;
  client.port = port_of(*ready);
  ASSERT_NE(client.port, 0) << *ready;
  // The WebSockets of two users (each may hold 64).
  std::vector<std::string> credentials;
  for (const char* user : {"limits-user", "limits-other-user"}) {
    const auto token = mirbex::auth::JwtService(std::string(kSecret)).sign(user, user);
    ASSERT_TRUE(token.has_value());
    credentials.push_back("Authorization: Bearer " + *token + "\r\n");
  }
  client.credential = credentials.front();

  Held held;
  for (std::size_t i = 0; i < 150; ++i) {
    const int fd = connect_loopback(client.port, 10);
    ASSERT_GE(fd, 0) << "connection " << i;
    client.credential = credentials[i / mirbex::realtime::kWebSocketsPerToken % credentials.size()];
    if (raw_round_trip(fd, client.upgrade_request()).status != 101) {
      ::close(fd);
      break;
    }
    held.fds.push_back(fd);
  }
  client.credential = credentials.front();
  EXPECT_EQ(held.fds.size(), 84u);
  const std::string half_body = client.head_of("POST", "/login") +
                                "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"username\"";
  Held flood;
  for (int i = 0; i < 250; ++i) {
    const int fd = connect_loopback(client.port, 10);
    ASSERT_GE(fd, 0) << "flood connection " << i;
    flood.fds.push_back(fd);
    if (i >= 150) {
      ASSERT_EQ(::send(fd, half_body.data(), half_body.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(half_body.size()));
    }
  }
  const auto ask = [&](const std::string& request) {
    const int fd = connect_loopback(client.port, 10);
    if (fd < 0) return RawReply{};
    auto reply = raw_round_trip(fd, request);
    ::close(fd);
    return reply;
  };
  const std::string login = R"({"username":"admin","password":"not-the-password"})";
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(ask(client.head_of("GET", "/health") + "Connection: close\r\n\r\n").status, 200) << round;
    const auto answered =
        ask(client.head_of("POST", "/login") + "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(login.size()) + "\r\nConnection: close\r\n\r\n" + login);
    // The password judged, or, after a few, the login limiter's refusal.
    if (round == 0 || answered.status != 429) {
      EXPECT_EQ(answered.status, 401) << round << answered.body;
    }
  }
}

}  // namespace websocket_limits_test
