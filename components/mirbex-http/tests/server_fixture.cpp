/*
 * Sets up a live server on loopback for the tests that include the fixture. `start` builds a
 * router of small routes that echo, measure, stall or answer in bulk, binds a free port and stores
 * the server and its port in the fixture. `restart` and `TearDown` shut the running server down
 * through the runtime, and `TearDown` first releases any handler still waiting in `/slow`. Some
 * handlers capture the fixture itself, so it must outlive the server.
 */
#include "server_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;

namespace probe {
struct Probe {
  std::string name;
  std::uint32_t count;
};
MIRBEX_RECORD_DECL(Probe);
MIRBEX_RECORD(Probe, MIRBEX_FIELD(name), MIRBEX_FIELD(count));
}  // namespace probe

namespace server_test {

namespace {

// `expect_healthy` compares this text exactly, so the two have to change together.
asio::awaitable<Result<Response>> health(RouteContext&) { co_return ok_json(R"({"status":"ok"})"); }

// Reads the body itself, through the raw form.
asio::awaitable<Response> echo_json(Request& request, RouteContext&) {
  auto probe = extract_json<probe::Probe>(request);
  if (!probe) co_return error_reply(probe.error());
  co_return ok_json(mirbex::common::record::write_text(*probe));
}

// Declared as reading one JSON record: the router reads it.
asio::awaitable<Result<Bare<probe::Probe>>> typed_echo_json(RouteContext&, probe::Probe probe) {
  // `Bare` leaves the envelope off, so the typed route answers the record itself, as `echo_json`
  // does.
  co_return Bare<probe::Probe>{std::move(probe)};
}

asio::awaitable<Response> body_size(Request& request, RouteContext&) {
  auto body = raw_body(request);
  if (!body) co_return error_reply(body.error());
  co_return Response::text(200, std::to_string(body->size()));
}

// Declares no body, so it reports how many body bytes the request holds by the time a handler that
// ignores them runs.
asio::awaitable<Result<Response>> ignore_body(RouteContext& ctx) {
  co_return Response::text(200, "kept=" + std::to_string(ctx.request().body.size()));
}

// A failed receive or send ends the loop, and returning ends the session's coroutine.
asio::awaitable<void> echo_session(WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
    auto sent = co_await session.send_text("echo:" + *text);
    if (!sent) co_return;
  }
}

asio::awaitable<void> size_session(WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
    auto sent = co_await session.send_text("size:" + std::to_string(text->size()));
    if (!sent) co_return;
  }
}

// Answers each message with 50 frames in one write: "<text>:<i>", every
// tenth padded to 100 KiB so that the write spans several socket sends.
asio::awaitable<void> burst_session(WebSocketSession& session) {
  for (;;) {
    auto text = co_await session.receive_text();
    if (!text) co_return;
    std::vector<std::string> frames;
    for (int i = 0; i < 50; ++i) {
      frames.push_back(*text + ":" + std::to_string(i));
      // Hits frames 9, 19, 29, 39 and 49. `resize` keeps the `<text>:<i>` prefix and fills up with
      // dots to 102400 bytes.
      if (i % 10 == 9) frames.back().resize(100 * 1024, '.');
    }
    // Made after the loop because growing the vector or resizing a string would leave earlier
    // views dangling. `frames` stays in the coroutine's frame until the send is done.
    const std::vector<std::string_view> views(frames.begin(), frames.end());
    auto sent = co_await session.send_texts(views);
    if (!sent) co_return;
  }
}

}  // namespace

// JSON allows trailing spaces, so the body still parses at any size from 22 bytes, the length of
// the record. A smaller size cuts the record off.
std::string padded_probe(std::size_t size) {
  std::string body = R"({"name":"x","count":1})";
  body.resize(size, ' ');
  return body;
}

void ServerTest::start(ServerOptions options) {
  auto router = std::make_shared<Router>();
  router->get("/health", health)
      .post("/json", echo_json)
      .post("/size", body_size)
      .get("/slow",
           [this](Request&, RouteContext&) -> asio::awaitable<Response> {
             // Set before the wait, so a test can tell that the request is inside the handler
             // before it goes on.
             slow_entered = true;
             co_await release_slow.wait();
             co_return Response::text(200, "finally");
           })
      .get("/stuck",
           [this](Request&, RouteContext&) -> asio::awaitable<Response> {
             stuck_entered = true;
             // Unlike `/slow`, nothing in the fixture releases this wait, so within a test it ends
             // by being cancelled.
             asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
             co_await timer.async_wait(asio::use_awaitable);
             co_return Response::empty(200);
           })
      .get("/hosts",
           [](Request& request, RouteContext&) -> asio::awaitable<Response> {
             std::string hosts;
             // Every Host value is listed with a `;` after it, so a repeated header shows up as
             // `a;b;`.
             for (const auto host : request.headers.get_all("host")) hosts += std::string(host) + ";";
             co_return Response::text(200, hosts);
           })
      .get("/big",
           [](Request& request, RouteContext&) -> asio::awaitable<Response> {
             const std::string_view query = request.query;
             const std::size_t bytes =
                 query.starts_with("bytes=") ? std::stoul(std::string(query.substr(6))) : 0;
             co_return Response::text(200, std::string(bytes, 'x'));
           })
      .get("/split-header",
           [](Request&, RouteContext&) -> asio::awaitable<Response> {
             Response response = Response::text(200, "kept");
             // Written out as it stands, the line break in this value would start a header line of
             // its own.
             response.headers.add("x-note", "a\r\nx-injected: 1");
             response.headers.add("x-plain", "b");
             // A fixed name does not vouch for a value of its own.
             static constexpr FixedText kFixedName{"x-fixed"};
             static constexpr FixedText kFixedValue{"c"};
             response.headers.add(kFixedName, "d\r\nx-smuggled: 1");
             response.headers.add(kFixedName, kFixedValue);
             co_return response;
           })
      .websocket("/ws", echo_session)
      .websocket("/ws-size", size_session)
      .websocket("/ws-burst", burst_session);
  router->group().post("/typed-json", typed_echo_json).post("/ignore", ignore_body);
  router->layer(error_envelope_layer());
  // Port 0 lets the system pick a free port, which is read back from the server below.
  auto bound = Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
  // A failed assertion returns from `start` alone and leaves `server` as it was, which is why
  // `TearDown` checks it for null.
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

void ServerTest::restart(ServerOptions options) {
  rt.block_on(server->shutdown());
  start(options);
}

void ServerTest::TearDown() {
  // Has to come before the shutdown, so that a request held in `/slow` can finish instead of
  // keeping the server waiting.
  release_slow.set();
  if (server) rt.block_on(server->shutdown());
}

void ServerTest::expect_healthy() {
  mirbex::http::testing::Reply reply = mirbex::http::testing::send_request(port, "GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

}  // namespace server_test
