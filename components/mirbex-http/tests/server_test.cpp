#include "mirbex/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/testing/client.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using namespace mirbex::http::testing;
using mirbex::common::async::Event;
using mirbex::common::async::Runtime;
using mirbex::common::testing::wait_until;
using namespace std::chrono_literals;

namespace probe {
struct Probe {
  std::string name;
  std::uint32_t count;
};
MIRBEX_RECORD_DECL(Probe);
MIRBEX_RECORD(Probe, MIRBEX_FIELD(name), MIRBEX_FIELD(count));
}  // namespace probe

namespace {

constexpr std::size_t kLimit = 10 * 1024 * 1024;
const std::string kNotFound = R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
const std::string kBadRequest = R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})";
const std::string kInvalidJson =
    R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})";
const std::string kTooLarge =
    R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})";
const std::string kUnsupported =
    R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})";

asio::awaitable<Response> health(Request&, RouteContext&) { co_return ok_json(R"({"status":"ok"})"); }

asio::awaitable<Response> echo_json(Request& request, RouteContext&) {
  auto probe = extract_json<probe::Probe>(request);
  if (!probe) co_return error_reply(probe.error());
  co_return ok_json(mirbex::common::record::write_text(*probe));
}

asio::awaitable<Response> body_size(Request& request, RouteContext&) {
  co_return Response::text(200, std::to_string(request.body.size()));
}

asio::awaitable<void> echo_session(WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
    auto sent = co_await session.send_text("echo:" + *text);
    if (!sent) co_return;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(ServerOptions options) {
    auto router = std::make_shared<Router>();
    router->get("/health", health)
        .post("/json", echo_json)
        .post("/size", body_size)
        .get("/slow",
             [this](Request&, RouteContext&) -> asio::awaitable<Response> {
               slow_entered = true;
               co_await release_slow.wait();
               co_return Response::text(200, "finally");
             })
        .get("/stuck",
             [this](Request&, RouteContext&) -> asio::awaitable<Response> {
               stuck_entered = true;
               asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
               co_await timer.async_wait(asio::use_awaitable);
               co_return Response::empty(200);
             })
        .get("/split-header",
             [](Request&, RouteContext&) -> asio::awaitable<Response> {
               Response response = Response::text(200, "kept");
               response.headers.add("x-note", "a\r\nx-injected: 1");
               response.headers.add("x-plain", "b");
               co_return response;
             })
        .websocket("/ws", echo_session);
    router->layer(body_limit_layer()).layer(error_envelope_layer());
    auto bound = Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  void TearDown() override {
    release_slow.set();
    if (server) rt.block_on(server->shutdown());
  }

  void expect_healthy() {
    Reply reply = send_request(port, "GET", "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
  }

  Runtime rt{2};
  std::unique_ptr<Server> server;
  unsigned short port = 0;
  Event release_slow;
  std::atomic<bool> slow_entered{false};
  std::atomic<bool> stuck_entered{false};
};

std::string padded_probe(std::size_t size) {
  std::string body = R"({"name":"x","count":1})";
  body.resize(size, ' ');
  return body;
}

}  // namespace

TEST_F(ServerTest, ServesHealthOnAKeptAliveConnection) {
  Connection connection(port);
  for (int i = 0; i < 3; ++i) {
    Reply reply = connection.request("GET", "/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_TRUE(reply.header("date").has_value());
    EXPECT_TRUE(reply.keep_alive);
  }
  Reply head = connection.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "15");
  EXPECT_EQ(connection.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, FrameworkErrorsLeaveInTheJsonEnvelope) {
  Reply missing = send_request(port, "GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, kNotFound);
  EXPECT_EQ(missing.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(missing.header("content-length").value_or(""), std::to_string(kNotFound.size()));

  Reply wrong_method = send_request(port, "DELETE", "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body,
            R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})");
  EXPECT_EQ(wrong_method.header("allow").value_or(""), "GET,HEAD");

  Reply plain_get_on_ws = send_request(port, "GET", "/ws");
  EXPECT_EQ(plain_get_on_ws.status, 400);
  EXPECT_EQ(plain_get_on_ws.body, kBadRequest);
}

TEST_F(ServerTest, JsonBodiesAreCheckedForTypeAndShape) {
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"a","count":2})", 200, R"({"name":"a","count":2})"},
      {"application/vnd.mirbex+json; charset=utf-8", R"({"count":3,"name":"b"})", 200,
       R"({"name":"b","count":3})"},
      {"text/plain", R"({"name":"a","count":2})", 415, kUnsupported},
      {nullptr, R"({"name":"a","count":2})", 415, kUnsupported},
      {"application/json", R"({"name":"a","count":2)", 400, kInvalidJson},
      {"application/json", R"({"name":"a"})", 400, kInvalidJson},
      {"application/json", R"({"name":"a","count":"2"})", 400, kInvalidJson},
      {"application/json", R"({"name":"a","name":"b","count":2})", 400, kInvalidJson},
      {"application/json", R"({"name":"a","count":2} {})", 400, kInvalidJson},
      {"application/json", "{\"name\":\"\xff\xfe\",\"count\":2}", 400, kInvalidJson},
      {"application/json", "", 400, kInvalidJson},
  };
  Connection connection(port);
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("content-type", c.content_type);
    Reply reply = connection.request("POST", "/json", c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
}

TEST_F(ServerTest, BodyLimitIsTenMebibytes) {
  const std::vector<std::pair<std::string, std::string>> json{{"content-type", "application/json"}};
  Reply at_limit = send_request(port, "POST", "/json", padded_probe(kLimit), json);
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, R"({"name":"x","count":1})");

  Reply over = send_request(port, "POST", "/json", padded_probe(kLimit + 1), json);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, kTooLarge);

  // A route that does not read JSON is refused by the body limit layer.
  Reply over_plain = send_request(port, "POST", "/size", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(over_plain.status, 413);
  EXPECT_EQ(over_plain.body, kTooLarge);
  expect_healthy();
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedWhileReading) {
  Connection connection(port);
  connection.write_raw(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: "
      "application/json\r\n\r\n");
  const std::string chunk(1024 * 1024, 'a');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  Reply reply;
  for (int i = 0; i < 11; ++i) {
    connection.write_raw(size_line);
    connection.write_raw(chunk);
    connection.write_raw("\r\n");
  }
  connection.write_raw("0\r\n\r\n");
  reply = connection.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, kTooLarge);
  expect_healthy();

  Connection small(port);
  small.write_raw(
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  Reply ok = small.read_reply();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5");
}

TEST_F(ServerTest, BadInputGetsAClearReplyAndTheServerKeepsServing) {
  struct Case {
    std::string name;
    std::string bytes;
    bool half_close;
    int status;
    std::string body;
  };
  const std::string big_header =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", false, 400, kBadRequest},
      {"bad version", "GET /health HTTP/9\r\n\r\n", false, 400, kBadRequest},
      {"bad header line", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", false, 400, kBadRequest},
      {"oversized header", big_header, false, 431, ""},
      {"truncated body",
       "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
       true, 400, kBadRequest},
  };
  for (const auto& c : cases) {
    Connection connection(port);
    connection.write_raw(c.bytes);
    if (c.half_close) connection.shutdown_send();
    Reply reply = connection.read_reply();
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
    expect_healthy();
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Connection connection(port);
  const std::string body = R"({"name":"c","count":9})";
  connection.write_raw(
      "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  Reply interim = connection.read_reply();
  EXPECT_EQ(interim.status, 100);
  connection.write_raw(body);
  Reply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
}

TEST_F(ServerTest, WebSocketRouteEchoes) {
  WsClient client(port, "/ws");
  client.send("hello");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo:hello");
  client.send("again");
  EXPECT_EQ(client.receive().value_or("<none>"), "echo:again");
  client.close();
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }));
}

TEST_F(ServerTest, ShutdownLetsTheRequestInFlightFinishAndClosesIdleConnections) {
  Connection idle(port);
  EXPECT_EQ(idle.request("GET", "/health").status, 200);
  auto slow = std::async(std::launch::async, [port = port] { return send_request(port, "GET", "/slow"); });
  ASSERT_TRUE(wait_until([&] { return slow_entered.load(); }));

  auto stopped = asio::co_spawn(rt.context(), server->shutdown(), asio::use_future);
  EXPECT_TRUE(idle.closed_by_peer());
  // No new connection is accepted once the listener is closed.
  EXPECT_TRUE(wait_until([&] {
    try {
      Connection late(port);
      return late.request("GET", "/health").status == 0;
    } catch (const std::exception&) {
      return true;
    }
  }));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  release_slow.set();
  Reply reply = slow.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finally");
  EXPECT_FALSE(reply.keep_alive);
  stopped.get();
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(ServerTest, ShutdownEndsRequestsThatOutliveTheGracePeriod) {
  rt.block_on(server->shutdown());
  ServerOptions options;
  options.shutdown_grace = std::chrono::seconds(0);
  start(options);
  Connection connection(port);
  connection.write_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return stuck_entered.load(); }));
  rt.block_on(server->shutdown());
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(ServerTest, StalledReadsAreCutOffAtTheirDeadline) {
  auto restart = [&](std::chrono::seconds header, std::chrono::seconds idle, std::chrono::seconds body) {
    rt.block_on(server->shutdown());
    ServerOptions options;
    options.header_timeout = header;
    options.idle_timeout = idle;
    options.body_timeout = body;
    start(options);
  };

  restart(1s, 30s, 30s);
  Connection stalled_head(port);
  stalled_head.write_raw("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(stalled_head.closed_by_peer());

  // A short body limit that follows long head and idle limits still applies.
  restart(30s, 30s, 1s);
  Connection stalled_body(port);
  EXPECT_EQ(stalled_body.request("GET", "/health").status, 200);
  stalled_body.write_raw("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  // Well before the 30 s limits could end it.
  EXPECT_TRUE(wait_until([&] { return server->connection_count() == 0; }, 10s));
  EXPECT_TRUE(stalled_body.closed_by_peer());
  expect_healthy();
}

TEST_F(ServerTest, ReplyHeaderWithALineBreakIsDropped) {
  Reply reply = send_request(port, "GET", "/split-header");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "kept");
  EXPECT_FALSE(reply.header("x-note").has_value());
  EXPECT_FALSE(reply.header("x-injected").has_value());
  EXPECT_EQ(reply.header("x-plain").value_or(""), "b");
}

TEST_F(ServerTest, DestroyingTheServerEndsItsConnections) {
  Connection connection(port);
  connection.write_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return stuck_entered.load(); }));
  server.reset();
  EXPECT_TRUE(connection.closed_by_peer());
}
