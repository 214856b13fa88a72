// The outgoing HTTP client against scripted loopback servers.

#include "mirbex/http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/listening_child.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/client_counters.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace mirbex::http {
namespace {

namespace asio = boost::asio;
using testing::RecordedRequest;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using namespace std::chrono_literals;

std::string ok_head(std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n" + std::string(extra) + "\r\n";
}

// Reads the whole body chunk by chunk; the sizes of the chunks in `sizes`.
asio::awaitable<std::expected<std::string, ClientError>> client_read_chunks(ClientResponse& response,
                                                                            std::vector<std::size_t>* sizes) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    if (sizes != nullptr) sizes->push_back(chunk->size());
    body += *chunk;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  common::async::Runtime runtime_{2};
  HttpClient client_;

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndStreamsAPieceAtATime) {
  const std::string body = "αβγ streamed one byte at a time \xF0\x9F\x98\x80 end";
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 201 Created\r\nx-reply: one\r\nX-Reply: two\r\n\r\n");
    for (char c : body) conn.send(std::string_view(&c, 1));
  });
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat?x=1");
  req.headers.add("content-type", "application/json");
  req.headers.add("authorization", "Bearer k");
  req.body = R"({"a":1})";
  auto task = [](HttpClient& client,
                 ClientRequest req) -> asio::awaitable<std::tuple<int, Headers, std::string>> {
    auto response = co_await client.send(std::move(req));
    EXPECT_TRUE(response.has_value());
    auto text = co_await client_read_chunks(*response, nullptr);
    EXPECT_TRUE(text.has_value());
    co_return std::tuple{response->status(), response->headers(), text.value_or("")};
  };
  auto [status, headers, text] = run(task(client_, std::move(req)));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(text, body);
  EXPECT_EQ(headers.get_all("x-reply"), (std::vector<std::string_view>{"one", "two"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_FALSE(seen[0].headers.contains("expect"));
}

// Request texts large enough to be let go on the blocking pool once their
// transfers are done arrive whole, one request after the other.
TEST_F(HttpClientTest, LargeRequestBodiesArriveWholeOneAfterTheOther) {
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  });
  std::vector<std::string> bodies;
  for (char fill : {'a', 'b'}) {
    std::string body(1024 * 1024, fill);
    body.back() = '!';
    bodies.push_back(body);
    ClientRequest req;
    req.method = "POST";
    req.url = server.url("/upload");
    req.body = std::move(body);
    auto task = [](HttpClient& client, ClientRequest req) -> asio::awaitable<std::string> {
      auto response = co_await client.send(std::move(req));
      EXPECT_TRUE(response.has_value());
      if (!response) co_return std::string();
      auto text = co_await client_read_chunks(*response, nullptr);
      co_return text.value_or("");
    };
    EXPECT_EQ(run(task(client_, std::move(req))), "ok");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].body == bodies[0]);
  EXPECT_TRUE(seen[1].body == bodies[1]);
}

TEST_F(HttpClientTest, FetchReadsTheWholeBodyAndRefusesOneOverItsLimit) {
  ScriptedServer server([](const RecordedRequest& req, ScriptedConnection& conn) {
    std::string body(req.target == "/big" ? 5000 : 10, 'x');
    conn.send("HTTP/1.1 404 Not Found\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto task = [](HttpClient& client, std::string url,
                 std::size_t limit) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    co_return co_await client.fetch(std::move(req), limit);
  };
  auto small = run(task(client_, server.url("/small"), 100));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 404);
  EXPECT_EQ(small->body, std::string(10, 'x'));
  auto big = run(task(client_, server.url("/big"), 100));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ClientErrorKind::TooLarge);
}

TEST_F(HttpClientTest, ABodyCutShortIsAnErrorNotAShortBody) {
  ScriptedServer server([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten..");
  });
  auto task = [](HttpClient& client,
                 std::string url) -> asio::awaitable<std::expected<std::string, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_all(1000);
  };
  auto result = run(task(client_, server.url("/")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ClientErrorKind::Transfer);
}

TEST_F(HttpClientTest, ASlowReaderPausesTheTransferAndChunksStayWithinTheBuffer) {
  constexpr std::size_t total = 32u << 20;
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(total) + "\r\n\r\n");
    std::string block(64 * 1024, 'b');
    for (std::size_t sent = 0; sent < total; sent += block.size())
      if (!conn.send(block)) return;
  });
  ClientRequest req;
  req.url = server.url("/");
  req.buffer_limit = 64 * 1024;
  auto task = [](HttpClient& client, ClientRequest req, ScriptedServer& server)
      -> asio::awaitable<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> {
    auto response = co_await client.send(std::move(req));
    EXPECT_TRUE(response.has_value());
    auto first = co_await response->next_chunk();
    EXPECT_TRUE(first.has_value());
    // The reader now stops; the sender must end up blocked well before the end.
    auto blocked = [&server] { return server.sends_blocked() > 0; };
    auto exec = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!blocked() && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(exec, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::size_t sent_when_blocked = server.bytes_sent();
    std::vector<std::size_t> sizes;
    auto rest = co_await client_read_chunks(*response, &sizes);
    EXPECT_TRUE(rest.has_value());
    std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    co_return std::tuple{sent_when_blocked, first->size() + rest.value_or("").size(), largest, sizes.size()};
  };
  auto [sent_when_blocked, received, largest, chunks] = run(task(client_, std::move(req), server));
  EXPECT_GT(server.sends_blocked(), 0u);
  EXPECT_LT(sent_when_blocked, total / 2);
  EXPECT_EQ(received, total);
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_GT(chunks, total / (64u * 1024) - 1);
}

TEST_F(HttpClientTest, AStalledServerHitsTheIdleLimitBeforeAndAfterTheHeaders) {
  std::atomic<int> closed{0};
  ScriptedServer server([&](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target == "/after") conn.send(ok_head() + "partial");
    if (conn.wait_peer_closed(60s)) closed.fetch_add(1);
  });
  auto task = [](HttpClient& client,
                 std::string url) -> asio::awaitable<std::expected<std::string, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    req.idle_timeout = 300ms;
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_all(1000);
  };
  for (const char* path : {"/before", "/after"}) {
    auto result = run(task(client_, server.url(path)));
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind, ClientErrorKind::IdleTimeout) << path;
  }
  EXPECT_TRUE(common::testing::wait_until([&] { return closed.load() == 2; }));
  EXPECT_EQ(client_.active_transfers(), 0u);
}

// A peer that takes the connection and says nothing ends the transfer on
// the limit it kept waiting for, which the error names with how long it
// was: over https the handshake never completes (the connect limit), over
// http no reply comes (the idle limit, or the whole-transfer limit).
TEST_F(HttpClientTest, ASilentPeerEndsOnTheLimitItKeptWaitingForAndSaysHowLong) {
  const unsigned short port = common::testing::free_loopback_port();
  const int silent = common::testing::listen_on_loopback(port);
  ASSERT_GE(silent, 0);
  struct Case {
    std::string scheme;
    std::chrono::milliseconds connect, idle, total;
    ClientErrorKind kind;
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {
      {"https", 300ms, 0ms, 0ms, ClientErrorKind::ConnectTimeout, 300ms},
      {"https", 300ms, 5000ms, 10000ms, ClientErrorKind::ConnectTimeout, 300ms},
      // The whole-transfer limit passing first is that limit, handshake or not.
      {"https", 5000ms, 0ms, 400ms, ClientErrorKind::Timeout, 400ms},
      {"http", 5000ms, 300ms, 0ms, ClientErrorKind::IdleTimeout, 300ms},
      {"http", 5000ms, 0ms, 400ms, ClientErrorKind::Timeout, 400ms},
  };
  auto task = [](HttpClient& client,
                 ClientRequest req) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
    co_return co_await client.fetch(std::move(req), 100);
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.url = c.scheme + "://127.0.0.1:" + std::to_string(port) + "/";
    req.connect_timeout = c.connect;
    req.idle_timeout = c.idle;
    req.total_timeout = c.total;
    auto result = run(task(client_, std::move(req)));
    ASSERT_FALSE(result.has_value()) << c.scheme;
    EXPECT_EQ(result.error().kind, c.kind) << c.scheme << " " << result.error().message;
    EXPECT_EQ(result.error().waited, c.waited) << c.scheme;
  }
  ::close(silent);
}

TEST_F(HttpClientTest, ARefusedConnectionAndRefusedRequestsAreErrors) {
  auto task = [](HttpClient& client,
                 ClientRequest req) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
    co_return co_await client.fetch(std::move(req), 100);
  };
  struct Case {
    std::string url;
    std::string method;
    std::pair<std::string, std::string> header;
    ClientErrorKind kind;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  const std::vector<Case> cases{
      {refused, "GET", {"a", "b"}, ClientErrorKind::Connect},
      {"ftp://127.0.0.1/", "GET", {"a", "b"}, ClientErrorKind::InvalidRequest},
      {refused, "GET", {"a", "b\r\nx-injected: 1"}, ClientErrorKind::InvalidRequest},
      {refused, "GET", {"a:b", "c"}, ClientErrorKind::InvalidRequest},
      {refused, "get me", {"a", "b"}, ClientErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.url = c.url;
    req.method = c.method;
    req.headers.add(c.header.first, c.header.second);
    auto result = run(task(client_, std::move(req)));
    ASSERT_FALSE(result.has_value()) << c.url << " " << c.header.second;
    EXPECT_EQ(result.error().kind, c.kind) << c.url << " " << result.error().message;
  }
}

TEST_F(HttpClientTest, CancellingAbortsTheTransferThreeWays) {
  std::atomic<int> closed{0};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(ok_head() + "first");
    if (conn.wait_peer_closed(60s)) closed.fetch_add(1);
  });
  auto request = [&server] {
    ClientRequest req;
    req.url = server.url("/");
    return req;
  };
  // cancel(): the next read is an error.
  auto explicit_cancel = [](HttpClient& client, ClientRequest req) -> asio::awaitable<ClientErrorKind> {
    auto response = co_await client.send(std::move(req));
    EXPECT_TRUE(response.has_value());
    (void)co_await response->next_chunk();
    response->cancel();
    auto next = co_await response->next_chunk();
    co_return next ? ClientErrorKind::Transfer : next.error().kind;
  };
  EXPECT_EQ(run(explicit_cancel(client_, request())), ClientErrorKind::Cancelled);
  // A coroutine cancelled through its slot: the loser of `||`.
  auto raced = [](HttpClient& client, ClientRequest req) -> asio::awaitable<ClientErrorKind> {
    using namespace asio::experimental::awaitable_operators;
    auto response = co_await client.send(std::move(req));
    EXPECT_TRUE(response.has_value());
    // Everything the server sent is taken first, so that the raced read waits.
    for (std::size_t got = 0; got < 5;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || chunk->empty()) co_return ClientErrorKind::Transfer;
      got += chunk->size();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (response->next_chunk() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    auto next = co_await response->next_chunk();
    co_return next ? ClientErrorKind::Transfer : next.error().kind;
  };
  EXPECT_EQ(run(raced(client_, request())), ClientErrorKind::Cancelled);
  // A response dropped before its end.
  auto dropped = [](HttpClient& client, ClientRequest req) -> asio::awaitable<void> {
    auto response = co_await client.send(std::move(req));
    EXPECT_TRUE(response.has_value());
  };
  run(dropped(client_, request()));
  EXPECT_TRUE(common::testing::wait_until([&] { return closed.load() == 3; }));
  EXPECT_TRUE(common::testing::wait_until([&] { return client_.active_transfers() == 0; }));
}

TEST_F(HttpClientTest, ManyRequestsAtOnceEachGetTheirOwnReply) {
  ScriptedServer server([](const RecordedRequest& req, ScriptedConnection& conn) {
    std::string body = "reply to " + req.body;
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  constexpr int count = 64;
  auto one = [](HttpClient& client, std::string url, int i) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.body = std::to_string(i);
    auto reply = co_await client.fetch(std::move(req), 100);
    co_return reply ? reply->body : reply.error().message;
  };
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < count; ++i)
    futures.push_back(asio::co_spawn(runtime_.context(), one(client_, server.url("/"), i), asio::use_future));
  for (int i = 0; i < count; ++i) EXPECT_EQ(futures[i].get(), "reply to " + std::to_string(i));
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(count));
}

// A burst of requests to one host, all open at once, takes a connection
// each; once it has ended, a second burst as large goes over the same
// connections instead of opening (and, over TLS, securing) them anew.
TEST_F(HttpClientTest, TheConnectionsOfABurstAreKeptForTheNext) {
  constexpr int count = 20;
  std::mutex mu;
  std::condition_variable arrived_cv;
  int arrived = 0;
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    {
      // No request of a burst is answered before all of it has come.
      std::unique_lock lock(mu);
      const int burst_end = (arrived / count + 1) * count;
      ++arrived;
      arrived_cv.notify_all();
      arrived_cv.wait_for(lock, 30s, [&] { return arrived >= burst_end; });
    }
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    conn.keep_alive();
  });
  auto one = [](HttpClient& client, std::string url) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.url = std::move(url);
    auto reply = co_await client.fetch(std::move(req), 100);
    co_return reply ? reply->body : reply.error().message;
  };
  for (int burst = 1; burst <= 2; ++burst) {
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < count; ++i)
      futures.push_back(asio::co_spawn(runtime_.context(), one(client_, server.url("/")), asio::use_future));
    for (auto& f : futures) EXPECT_EQ(f.get(), "ok");
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(burst * count));
    EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(count)) << "burst " << burst;
  }
}

// A client bounded to a few connections to one host: a burst of more
// requests than that waits for them (the ones under way held until the
// test lets them go), and every request is answered over those few.
// A server whose requests are each answered "ok" only once the test opens
// the gate; it counts the requests that arrived meanwhile.
struct GatedServer {
  GatedServer()
      : server([this](const RecordedRequest&, ScriptedConnection& conn) {
          {
            std::unique_lock lock(mu);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, 60s, [&] { return open; });
          }
          conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
          conn.keep_alive();
        }) {}
  ~GatedServer() { let_go(); }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return arrived == n; });
  }
  int arrivals() {
    std::lock_guard lock(mu);
    return arrived;
  }
  void let_go() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  ScriptedServer server;
};

TEST_F(HttpClientTest, ABoundOnConnectionsToAHostHoldsTheRestUntilOneIsFree) {
  constexpr int kBound = 3;
  constexpr int kRequests = 12;
  GatedServer gated;
  auto& server = gated.server;
  HttpClient bounded(HttpClient::Options{.max_host_connections = kBound});
  auto one = [&bounded](std::string url) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.url = std::move(url);
    auto reply = co_await bounded.fetch(std::move(req), 100);
    co_return reply ? reply->body : reply.error().message;
  };
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(asio::co_spawn(runtime_.context(), one(server.url("/")), asio::use_future));
  ASSERT_TRUE(gated.wait_arrived(kBound));
  gated.let_go();
  for (auto& f : futures) EXPECT_EQ(f.get(), "ok");
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kBound));
}

// A client bounded to one connection to the host, its one request held by
// the server: the requests behind it wait for it to end, and their wait is
// not counted against their own limits, which begin once they are on the
// connection. The wait has a bound of its own: a request that waited that
// long ends as such, having reached nobody; one cancelled while it waits
// leaves the line; the one that waited past its idle limit is answered.
TEST_F(HttpClientTest, AWaitForAFreeConnectionHasItsOwnBoundAndNoneOfTheTransfersLimits) {
  GatedServer gated;
  auto& server = gated.server;
  HttpClient bounded(HttpClient::Options{.max_host_connections = 1});
  auto one = [&bounded](ClientRequest req) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
    co_return co_await bounded.fetch(std::move(req), 100);
  };
  const auto request = [&](std::chrono::milliseconds idle, std::chrono::milliseconds wait) {
    ClientRequest req;
    req.url = server.url("/");
    req.idle_timeout = idle;
    req.connection_wait = wait;
    return req;
  };
  auto held = asio::co_spawn(runtime_.context(), one(request(60s, 60s)), asio::use_future);
  ASSERT_TRUE(gated.wait_arrived(1));
  auto behind = asio::co_spawn(runtime_.context(), one(request(200ms, 60s)), asio::use_future);
  auto cancelled = [&bounded](ClientRequest req) -> asio::awaitable<ClientErrorKind> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (bounded.send(std::move(req)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? ClientErrorKind::Cancelled : ClientErrorKind::Transfer;
  };
  EXPECT_EQ(run(cancelled(request(60s, 60s))), ClientErrorKind::Cancelled);
  // Queued after `behind`: once it has waited out its bound, so has
  // `behind` waited longer than its idle limit.
  auto unserved = run(one(request(60s, 200ms)));
  ASSERT_FALSE(unserved.has_value());
  EXPECT_EQ(unserved.error().kind, ClientErrorKind::ConnectionWait);
  EXPECT_EQ(unserved.error().message, "no connection to " + server.url() + " free within 200 ms");
  EXPECT_EQ(unserved.error().waited, 200ms);
  EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(gated.arrivals(), 1);
  gated.let_go();
  const auto first = held.get();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, "ok");
  const auto second = behind.get();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(common::testing::wait_until([&] { return bounded.active_transfers() == 0; }));
}

TEST_F(HttpClientTest, DestroyingTheClientEndsTransfersWithShutdown) {
  ScriptedServer server([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(ok_head() + "x");
    conn.wait_peer_closed(60s);
  });
  auto client = std::make_unique<HttpClient>();
  auto open = [](HttpClient& client,
                 std::string url) -> asio::awaitable<std::expected<ClientResponse, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    co_return co_await client.send(std::move(req));
  };
  auto response = run(open(*client, server.url("/")));
  ASSERT_TRUE(response.has_value());
  client.reset();
  auto read = [](ClientResponse& response) -> asio::awaitable<std::expected<std::string, ClientError>> {
    co_return co_await response.read_all(100);
  };
  auto rest = run(read(*response));
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().kind, ClientErrorKind::Shutdown);
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A body sent one byte at a time, each byte only once the reader took the
// one before, so that every byte is a read of its own: it arrives whole and
// in order, read on the event loop of the awaiting coroutine, without a
// thread of the client's own.
TEST_F(HttpClientTest, ABodyTrickledOneByteAtATimeArrivesWholeWithoutAThreadOfItsOwn) {
  const std::string body = "data: {\"text\":\"trickled, one byte per read\"}\n\n";
  std::atomic<std::size_t> taken{0};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!common::testing::wait_until([&] { return taken.load() >= i; })) return;
      if (!conn.send(body.substr(i, 1))) return;
    }
    conn.wait_peer_closed(60s);
  });
  const std::size_t before = thread_count();  // the runtime and the server, not yet serving
  HttpClient client;
  auto task = [](HttpClient& client, std::string url, std::atomic<std::size_t>& taken,
                 std::size_t& threads_during) -> asio::awaitable<std::expected<std::string, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    std::string got;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (chunk->empty()) co_return got;
      got += *chunk;
      if (got.size() == 1) threads_during = thread_count();
      taken.store(got.size());
    }
  };
  std::size_t threads_during = 0;
  auto result = run(task(client, server.url("/"), taken, threads_during));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, body);
  EXPECT_EQ(threads_during, before + 1);  // the server's thread for the connection alone
}

// The pieces that open a streamed reply are read as soon as they come, even
// right after the headers and one another: a model's first token follows a
// few events of its answer's opening (Anthropic's message_start,
// content_block_start and ping), and none of them is left to gather. The
// server sends each piece once the client has read the one before.
TEST_F(HttpClientTest, TheOpeningPiecesOfAStreamAreReadAtOnce) {
  const std::vector<std::string> pieces = {"event: message_start\n\n", "event: content_block_start\n\n",
                                           "event: ping\n\n", "event: content_block_delta\n\n"};
  std::atomic<std::size_t> taken{0};  // pieces the client has read; the headers count as one
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!common::testing::wait_until([&] { return taken.load() > i; })) return;
      conn.send(pieces[i]);
    }
  });
  auto task = [](HttpClient& client, std::string url, std::size_t count, std::atomic<std::size_t>& taken,
                 std::uint64_t& gathered) -> asio::awaitable<std::expected<std::string, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    const std::uint64_t before = client_gathered_reads();
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    taken.store(1);
    std::string got;
    for (std::size_t i = 0; i < count; ++i) {
      auto piece = co_await response->next_chunk();
      if (!piece) co_return std::unexpected(piece.error());
      got += *piece;
      taken.store(i + 2);
    }
    gathered = client_gathered_reads() - before;
    auto rest = co_await client_read_chunks(*response, nullptr);
    if (!rest) co_return std::unexpected(rest.error());
    co_return got + *rest;
  };
  std::uint64_t gathered = 99;
  auto result = run(task(client_, server.url("/stream"), pieces.size(), taken, gathered));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, pieces[0] + pieces[1] + pieces[2] + pieces[3]);
  EXPECT_EQ(gathered, 0U);
}

// Input that stops coming is read without waiting out the gathering: the
// server sends each piece of a body once the client has read the one
// before, so nothing follows a piece until it is read. With a gathering
// window of an hour, every piece after the opening reads gathers, and each
// is read only because its input stopped growing; a gathering that held
// them to the window's end would end the transfer at its idle limit.
TEST_F(HttpClientTest, InputThatStopsComingIsReadBeforeItsGatheringEnds) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 12; ++i) pieces.push_back("data: {\"piece\":" + std::to_string(i) + "}\n\n");
  std::string body;
  for (const auto& piece : pieces) body += piece;
  std::atomic<std::size_t> taken{0};  // pieces the client has read; the headers count as one
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\n\r\n");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!common::testing::wait_until([&] { return taken.load() > i; })) return;
      if (!conn.send(pieces[i])) return;
    }
    conn.wait_peer_closed(60s);
  });
  HttpClient::Options options;
  options.read_gather = std::chrono::hours(1);
  HttpClient client(options);
  auto task = [](HttpClient& client, std::string url, std::atomic<std::size_t>& taken,
                 std::uint64_t& gathered) -> asio::awaitable<std::expected<std::string, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    req.idle_timeout = std::chrono::seconds(60);
    const std::uint64_t before = client_gathered_reads();
    auto response = co_await client.send(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    taken.store(1);
    std::string got;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      got += *chunk;
      // Whole pieces read so far, and one for the headers.
      taken.store(static_cast<std::size_t>(std::count(got.begin(), got.end(), '}')) + 1);
    }
    gathered = client_gathered_reads() - before;
    co_return got;
  };
  std::uint64_t gathered = 0;
  auto result = run(task(client, server.url("/stream"), taken, gathered));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, body);
  EXPECT_GT(gathered, 0U);  // the pieces after the opening ones did gather
}

// A client outlives the event loop its transfers ran on: the open transfer
// ends with Shutdown, and the next request, awaited on another event loop,
// is served there.
TEST_F(HttpClientTest, AnEventLoopThatGoesAwayEndsItsTransfersAndTheClientGoesOnOnAnother) {
  ScriptedServer server([](const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target == "/held") {
      conn.send(ok_head() + "x");
      conn.wait_peer_closed(60s);
      return;
    }
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  });
  HttpClient client;
  auto open = [](HttpClient& client,
                 std::string url) -> asio::awaitable<std::expected<ClientResponse, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    co_return co_await client.send(std::move(req));
  };
  std::optional<std::expected<ClientResponse, ClientError>> held;
  {
    common::async::Runtime first(1);
    held = first.block_on(open(client, server.url("/held")));
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ(client.active_transfers(), 1u);
  }
  EXPECT_EQ(client.active_transfers(), 0u);
  auto read = [](ClientResponse& response) -> asio::awaitable<std::expected<std::string, ClientError>> {
    co_return co_await response.read_all(100);
  };
  auto rest = run(read(**held));
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().kind, ClientErrorKind::Shutdown);
  auto fetch = [](HttpClient& client, std::string url) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.url = std::move(url);
    auto reply = co_await client.fetch(std::move(req), 100);
    co_return reply ? reply->body : reply.error().message;
  };
  EXPECT_EQ(run(fetch(client, server.url("/next"))), "ok");
}

// A loop run until its work is done ends once the replies are in, though the
// client lives on with its connection cached: an idle client holds no work
// on the io_context. A second run on the same loop reuses the connection.
TEST_F(HttpClientTest, AnIdleClientLeavesNoWorkOnItsEventLoop) {
  ScriptedServer server([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  });
  HttpClient client;
  auto fetch = [](HttpClient& client, std::string url) -> asio::awaitable<std::string> {
    ClientRequest req;
    req.url = std::move(url);
    auto reply = co_await client.fetch(std::move(req), 100);
    co_return reply ? reply->body : reply.error().message;
  };
  asio::io_context io;
  for (int round = 0; round < 2; ++round) {
    auto done = asio::co_spawn(io, fetch(client, server.url("/r")), asio::use_future);
    io.restart();
    std::atomic<bool> ended{false};
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
      if (common::testing::wait_until([&] { return ended.load(); })) return;
      stopped = true;
      io.stop();
    });
    io.run();
    ended = true;
    watchdog.join();
    EXPECT_FALSE(stopped.load()) << "round " << round << ": the loop never ran out of work";
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get(), "ok");
  }
}

}  // namespace
}  // namespace mirbex::http

namespace mirbex::http {
namespace {

// A TLS server of the openssl program with a certificate of its own: trusted
// through the CA file option, refused by the system store.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = dir_.path.string();
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir + "/key.pem' -out '" + dir +
        "/cert.pem' -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 " + ">/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    std::string output;
    server_ = common::testing::ListeningChild::start(
        [&dir](unsigned short port) {
          return common::ChildCommand{"openssl",
                                      {"s_server", "-www", "-key", dir + "/key.pem", "-cert",
                                       dir + "/cert.pem", "-accept", "127.0.0.1:" + std::to_string(port)}};
        },
        [](unsigned short) { return std::string("ACCEPT"); }, &output);
    ASSERT_NE(server_, nullptr) << output;
    port_ = server_->port();
  }

  common::testing::TempDir dir_;
  std::unique_ptr<common::testing::ListeningChild> server_;
  std::uint16_t port_ = 0;
  common::async::Runtime runtime_{1};
};

TEST_F(HttpClientTlsTest, TrustComesFromTheConfiguredCaFileOrTheSystemStore) {
  auto get = [](HttpClient& client,
                std::string url) -> asio::awaitable<std::expected<ClientReply, ClientError>> {
    ClientRequest req;
    req.url = std::move(url);
    co_return co_await client.fetch(std::move(req), 1 << 20);
  };
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/";
  HttpClient::Options trusted;
  trusted.ca_file = (dir_.path / "cert.pem").string();
  HttpClient with_ca(trusted);
  auto ok = runtime_.block_on(get(with_ca, url));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  HttpClient::Options system_store;
  system_store.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  HttpClient without(system_store);
  auto refused = runtime_.block_on(get(without, url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Tls) << refused.error().message;
}

}  // namespace
}  // namespace mirbex::http
