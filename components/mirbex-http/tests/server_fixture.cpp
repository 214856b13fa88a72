#include "server_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/testing/client.hpp"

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

asio::awaitable<Response> health(Request&, RouteContext&) { co_return ok_json(R"({"status":"ok"})"); }

asio::awaitable<Response> echo_json(Request& request, RouteContext&) {
  auto probe = extract_json<probe::Probe>(request);
  if (!probe) co_return error_reply(probe.error());
  co_return ok_json(mirbex::common::record::write_text(*probe));
}

asio::awaitable<Response> body_size(Request& request, RouteContext&) {
  co_return Response::text(200, std::to_string(request.body.size()));
}

asio::awaitable<Response> ignore_body(Request& request, RouteContext&) {
  co_return Response::text(200, "kept=" + std::to_string(request.body.size()));
}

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

}  // namespace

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
      .websocket("/ws", echo_session)
      .websocket("/ws-size", size_session);
  router->group()
      .route(Method::Post, "/typed-json", echo_json, BodyUse::Json)
      .route(Method::Post, "/ignore", ignore_body, BodyUse::None);
  router->layer(body_limit_layer()).layer(error_envelope_layer());
  auto bound = Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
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
  release_slow.set();
  if (server) rt.block_on(server->shutdown());
}

void ServerTest::expect_healthy() {
  mirbex::http::testing::Reply reply = mirbex::http::testing::send_request(port, "GET", "/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

}  // namespace server_test
