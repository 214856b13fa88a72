// The route tree over real loopback sockets: every global layer in its place
// for each mode, with stand-ins for the layers made elsewhere (access log,
// local guard, security headers, CSRF, authentication) that record what they
// saw.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "build_info.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/realtime/ws_endpoint.hpp"
#include "router/create_router.hpp"
#include "router/event_bridge.hpp"

namespace asio = boost::asio;
using mirbex::common::async::Runtime;
using mirbex::common::testing::LogCapture;
using mirbex::http::testing::Reply;
using mirbex::http::testing::send_request;
using namespace mirbex;
using namespace mirbex::app;

namespace route_tree_test {

// Request and reply body of the echo route. The handler gives back the record it was passed, so a
// reply of {"name":"x"} shows that the JSON was decoded and encoded again, not copied through.
struct Echo {
  std::string name;
};
MIRBEX_RECORD_DECL(Echo);
MIRBEX_RECORD(Echo, MIRBEX_FIELD(name));

// The Echo parameter makes this a route that reads its body, which is what the body limit test
// needs. Bare sends the record without the success envelope, so the reply is {"name":"x"} and
// nothing around it.
asio::awaitable<http::Result<http::Bare<Echo>>> echo(http::RouteContext&, Echo body) {
  co_return http::Bare<Echo>{std::move(body)};
}

// Reads no body and needs no state. A reply of "ok" therefore proves that the request passed each
// layer on its way and reached a handler.
asio::awaitable<http::Result<http::Response>> plain_ok(http::RouteContext&) {
  co_return http::Response::text(200, "ok");
}

// A bare 404 from a handler with two cookies and a length of its own.
asio::awaitable<http::Result<http::Response>> bare_not_found(http::RouteContext&) {
  // This text must not reach the client: the envelope replaces it with the JSON of kNotFound, and
  // the content length has to change with it.
  auto reply = http::Response::text(404, "gone away");
  // add, not set, so that both cookies stay as separate headers in this order; a rewrite that
  // rebuilt the headers as a map would lose one.
  reply.headers.add("set-cookie", "a=1");
  reply.headers.add("set-cookie", "b=2");
  co_return reply;
}

// The replies are compared as whole strings, so the key order and punctuation of these bodies are
// part of what the tests fix.
const std::string kNotFound = R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
const std::string kForbidden = R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})";
const std::string kUnauthorized = R"({"success":false,"error":"Unauthorized.","code":"UNAUTHORIZED"})";
const std::string kMethodNotAllowed =
    R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})";
const std::string kTooLarge =
    R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})";
// Same status and message as kForbidden; the code alone tells a refusal by the local guard from
// one by the CSRF check.
const std::string kLocalAuthRequired =
    R"({"success":false,"error":"Forbidden.","code":"LOCAL_AUTH_REQUIRED"})";
const std::string kOrigin = "http://localhost:5173";

// What the stand-in layers saw, shared with the test.
struct Seen {
  // Guards access_log. The counters are atomic instead, because the layers run on the runtime's
  // threads while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> access_log;  // "METHOD path status"
  std::atomic<int> guard_calls{0};
  std::atomic<int> auth_calls{0};
  std::atomic<int> csrf_calls{0};

  // Returns a copy made under the lock, so the test can compare it while the server may still be
  // appending.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return access_log;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kCredentials = {{"authorization", "Bearer good"}};
const Headers kCsrf = {{"cookie", "csrf_token=t1"}, {"x-csrf-token", "t1"}};
const Headers kLocalToken = {{"x-mirbex-local-token", "tok"}};

// Fills each slot with a coroutine that takes the request and the rest of the chain. A layer that
// returns without awaiting next ends the request there, and nothing inside it sees it. The lambdas
// share ownership of seen, so it lives as long as any of them does.
GlobalLayerSlots stand_in_layers(std::shared_ptr<Seen> seen) {
  GlobalLayerSlots slots;
  slots.access_log = [seen](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    // Taken before the inner layers run, since they get the same request by reference. The status
    // is joined on afterwards, giving for example "GET /health 200".
    const std::string line = request.method_name + " " + request.path;
    auto response = co_await next(request);
    // Locked after the co_await, not before it: the coroutine may resume on another thread, and a
    // std::mutex must be released by the thread that took it. The entry is written before the
    // response is handed outwards, so a client that has its reply can rely on finding the line.
    std::lock_guard lock(seen->mutex);
    seen->access_log.push_back(line + " " + std::to_string(response.status));
    co_return response;
  };
  slots.local_guard = [seen](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    // Counted before the token is looked at, so refused requests count too and zero means that the
    // guard was not in the chain.
    ++seen->guard_calls;
    if (request.headers.get("x-mirbex-local-token") != "tok") {
      co_return http::error_response_reply(
          403, api_types::ErrorResponse::new_with_details("Forbidden.", "LOCAL_AUTH_REQUIRED"));
    }
    co_return co_await next(request);
  };
  // Sets its header on the way out, on whatever the layers inside it answered. A reply without the
  // header was therefore made further out.
  slots.security_headers = [](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    auto response = co_await next(request);
    response.headers.set("x-content-type-options", "nosniff");
    co_return response;
  };
  // Unsafe methods need the cookie's token in the header; the refusal is a
  // bare 403 (the envelope makes it JSON).
  slots.csrf = [seen](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    // Counted for safe methods as well, so a count of zero shows that the request did not meet
    // this layer, not that it was let through.
    ++seen->csrf_calls;
    const bool safe = request.method == http::Method::Get || request.method == http::Method::Head ||
                      request.method == http::Method::Options;
    if (!safe && request.headers.get("x-csrf-token") != "t1") co_return http::Response::text(403, "csrf");
    co_return co_await next(request);
  };
  // This slot is a factory, unlike the others: authentication is not laid over the whole tree but
  // made for a route group, as serve() does for "/api/things".
  slots.authentication = [seen] {
    return [seen](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
      ++seen->auth_calls;
      // An empty 401; the envelope outside gives it the JSON of kUnauthorized.
      if (request.headers.get("authorization") != "Bearer good") co_return http::Response::empty(401);
      co_return co_await next(request);
    };
  };
  return slots;
}

// Each test calls serve() once for the mode it wants, then sends requests with call() and reads
// what the layers recorded in seen. Manager and bus exist before serve(), so a test can broadcast
// events and count sockets directly.
class RouteTree : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server goes first, so that no request is in progress when the event bridge in tasks is
    // ended. It is null when serve() was not called or could not bind.
    if (server) rt.block_on(server->shutdown());
    rt.block_on(tasks.shutdown(std::chrono::seconds(60)));
  }

  // Builds the tree for the mode, adds the test routes and serves it; the
  // bus reaches the "/ws" clients through the bridge, as in the server.
  void serve(bool local_mode, bool with_guard = true,
             std::vector<std::string> origins = {kOrigin, "http://127.0.0.1:5173"}) {
    RouteTreeParts parts;
    parts.local_mode = local_mode;
    parts.allowed_origins = std::make_shared<const std::vector<std::string>>(std::move(origins));
    parts.layers = stand_in_layers(seen);
    // An empty slot, not a guard that admits everyone; in local mode the tree must then refuse
    // each request.
    if (!with_guard) parts.layers.local_guard = nullptr;
    auto ws = std::make_shared<realtime::WsHandlerState>();
    ws->manager = manager;
    ws->router = std::make_shared<realtime::NoopMessageRouter>();
    // Token extraction and validation accept any client, so the socket tests depend on the order
    // of the layers and not on credentials.
    ws->token_extractor = [](const http::Headers&) { return std::optional<std::string>("local"); };
    ws->token_validator = [](const std::string&) { return true; };
    parts.ws_state = ws;
    // The subscription is made here, while the argument is evaluated, and not when the task first
    // runs. Events broadcast after serve() returns are therefore not missed by the bridge.
    tasks.spawn(forward_events_to_ws(bus->subscribe(), ws_clients_of(ws->manager)), "event-bridge");
    auto router = assemble_route_tree(parts, ModuleStates{});
    // A protected module group, an unprotected one outside the CSRF check
    // (the tunnel checks its own key) and a route that answers a bare 404.
    router->group()
        .layer(parts.layers.authentication())
        .get("/api/things", plain_ok)
        .post("/api/things/echo", echo);
    router->group().post("/api/tunnel/ping", plain_ok);
    router->group().get("/api/bare", bare_not_found);
    // Port 0 lets the system pick a free port, so that tests can run side by side; the real number
    // is read back once the server is bound.
    auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // A failure here leaves serve() but not the test that called it, which goes on with port 0.
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  std::size_t connected_clients() const { return manager->client_count(); }

  // Takes the headers before the body, the other way round from send_request, because most calls
  // here have headers and no body.
  Reply call(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    return send_request(port, std::move(method), std::move(target), std::move(body), std::move(headers));
  }

  // Takes the first list by value, so the shared constants stay unchanged. Headers with the same
  // name are both kept.
  static Headers with(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Declared before tasks and server, and so destroyed after them: both work on its executor.
  Runtime rt{2};
  common::async::TaskGroup tasks{rt.executor(), "route-tree-test"};
  std::shared_ptr<realtime::WebSocketManager> manager = std::make_shared<realtime::WebSocketManager>();
  std::shared_ptr<realtime::BroadcastEventBus> bus = std::make_shared<realtime::BroadcastEventBus>();
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(RouteTree, NormalModeTellsNotFoundFromMethodNotAllowedFromUnauthorized) {
  serve(false);
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // No route: 404 without meeting the authentication check.
      {"GET", "/api/nothing-here", {}, 404, kNotFound},
      // No route, unsafe method without the CSRF token: the CSRF check first.
      {"POST", "/api/nothing-here", {}, 403, kForbidden},
      {"POST", "/api/nothing-here", kCsrf, 404, kNotFound},
      // A known path with a method it lacks: authentication before 405.
      {"DELETE", "/api/things", kCsrf, 401, kUnauthorized},
      {"DELETE", "/api/things", with(kCsrf, kCredentials), 405, kMethodNotAllowed},
      {"GET", "/api/things", {}, 401, kUnauthorized},
      {"GET", "/api/things", kCredentials, 200, "ok"},
      // The tunnel's routes never meet the CSRF check.
      {"POST", "/api/tunnel/ping", {}, 200, "ok"},
      // Normal mode has no CORS: OPTIONS is routed like any method.
      {"OPTIONS", "/health", {{"origin", kOrigin}}, 405, kMethodNotAllowed},
  };
  for (const auto& c : cases) {
    // The counter runs on through the whole table, so each case compares it with its value just
    // before the request.
    const int auth_before = seen->auth_calls;
    const Reply reply = call(c.method, c.target, c.headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Expected on the refusals as well, which places the security headers outside the CSRF check,
    // authentication and the not-found answer.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(reply.header("access-control-allow-origin"));
    if (std::string(c.target) == "/api/nothing-here") {
      // The status alone would not show this: the three requests for the unknown path must leave
      // the authentication counter as it was, even the one that passes the CSRF check.
      EXPECT_EQ(seen->auth_calls, auth_before);
    }
  }
  // HEAD is listed although the group registers GET and POST on other terms: a GET route answers
  // HEAD too.
  EXPECT_EQ(call("DELETE", "/api/things", with(kCsrf, kCredentials)).header("allow"), "GET,HEAD");
  // Nine cases and the one DELETE just above make ten lines; the refused requests are logged like
  // the others.
  EXPECT_EQ(seen->log().size(), cases.size() + 1);
  // The guard slot is filled here, yet normal mode must leave it out of the chain.
  EXPECT_EQ(seen->guard_calls, 0);
}

TEST_F(RouteTree, TheEventSocketUpgradesThroughEveryLayer) {
  serve(false);
  mirbex::http::testing::WsClient client(port, "/ws");
  // The client may be connected before the manager has registered it, and an event broadcast in
  // between would not reach it.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return connected_clients() == 1; }));
  api_types::WebSocketMessage event;
  event.name = "conversation.listChanged";
  bus->broadcast(event);
  const auto received = client.receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_NE(received->find("conversation.listChanged"), std::string::npos);
  // A plain POST to the socket is 405 (no CSRF check there), a plain GET 400.
  EXPECT_EQ(call("POST", "/ws").status, 405);
  EXPECT_EQ(call("GET", "/ws").status, 400);
  // Covers the upgrade, the POST and the GET together: the socket's route lies outside the CSRF
  // layer for each method.
  EXPECT_EQ(seen->csrf_calls, 0);
}

TEST_F(RouteTree, NormalModeHealthCarriesVersionAndBuildTime) {
  serve(false);
  const Reply reply = call("GET", "/health");
  EXPECT_EQ(reply.status, 200);
  // Built from the same version() and build_time() as the binary, so the expected text follows the
  // build.
  EXPECT_EQ(reply.body, std::string(R"({"status":"ok","version":")") + version() + R"(","build_time":")" +
                            build_time() + R"("})");
}

TEST_F(RouteTree, EnvelopeRewriteKeepsEveryOtherHeader) {
  serve(false);
  const Reply reply = call("GET", "/api/bare");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, kNotFound);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // The length of the new JSON body, not the 9 bytes of "gone away". A stale length would make the
  // client cut the body short.
  EXPECT_EQ(reply.header("content-length"), std::to_string(kNotFound.size()));
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : reply.headers) {
    // The raw header list is walked because a lookup by name gives one value, and two are
    // expected.
    if (name == "set-cookie" || name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(RouteTree, BodyLimitIsExactlyTenMebibytes) {
  serve(false);
  const auto body_of = [](std::size_t size) {
    std::string body = R"({"name":"x"})";
    // JSON allows white space after a value, so the body grows to the wanted size and still
    // decodes to the same record: 12 characters of JSON, then size minus 12 spaces.
    body.resize(size, ' ');
    return body;
  };
  // Everything the CSRF check and authentication ask for, so that the size alone decides the
  // outcome.
  const Headers headers = with(with(kCsrf, kCredentials), {{"content-type", "application/json"}});
  const Reply fits = call("POST", "/api/things/echo", headers, body_of(http::kDefaultBodyLimit));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, R"({"name":"x"})");
  // One byte past the limit, which fixes the boundary: a body of exactly the limit is still
  // accepted.
  const Reply over = call("POST", "/api/things/echo", headers, body_of(http::kDefaultBodyLimit + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, kTooLarge);
  EXPECT_EQ(over.header("x-content-type-options"), "nosniff");
}

TEST_F(RouteTree, LocalModePreflightIsAnsweredByCorsAlone) {
  serve(true);
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {kOrigin, true},
      {"http://127.0.0.1:5173", true},
      {"http://LOCALHOST:5173", false},  // letter case
      {kOrigin + "/", false},            // trailing slash
      {"http://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Sent without a token or credentials to a protected path, and with no access-control-request
    // headers: the method OPTIONS is enough for the CORS layer to answer.
    const Reply reply = call("OPTIONS", "/api/things", {{"origin", c.origin}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // An origin is echoed on an exact match; for the others the header must be absent, not empty.
    // The status stays 200 either way, and it is the browser that then refuses.
    EXPECT_EQ(reply.header("access-control-allow-origin"),
              c.allowed ? std::optional<std::string>(c.origin) : std::nullopt);
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_EQ(reply.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(reply.header("access-control-allow-credentials"));
  }
  // CORS lies outside the access log and the guard, so five answered preflights leave no trace in
  // either.
  EXPECT_TRUE(seen->log().empty());
  EXPECT_EQ(seen->guard_calls, 0);
}

TEST_F(RouteTree, LocalModeOrderCorsAccessLogGuardThenTheRest) {
  serve(true);
  // Admitted: minimal health, the origin echoed on the way out.
  const Reply health = call("GET", "/health", with(kLocalToken, {{"origin", kOrigin}}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(health.header("x-content-type-options"), "nosniff");
  // Refused by the guard: logged, but no inner layer touches the reply.
  const Reply refused = call("GET", "/api/things", {{"origin", kOrigin}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kLocalAuthRequired);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  // The security headers lie inside the guard, so a refusal by the guard goes out without them.
  EXPECT_FALSE(refused.header("x-content-type-options"));
  // CORS lies outside the guard; without this header a browser page could not read the refusal.
  EXPECT_EQ(refused.header("access-control-allow-origin"), kOrigin);
  // No CSRF check in local mode: an unsafe request goes on to authentication.
  const Reply unsafe = call("DELETE", "/api/things", kLocalToken);
  // 401 and not 403: the request has no CSRF token, so a check in the chain would have refused it
  // first.
  EXPECT_EQ(unsafe.status, 401);
  EXPECT_EQ(unsafe.body, kUnauthorized);
  EXPECT_EQ(seen->csrf_calls, 0);
  // The refused request is listed too, which puts the access log outside the guard. The calls run
  // one after another, so the order is fixed.
  EXPECT_EQ(seen->log(),
            (std::vector<std::string>{"GET /health 200", "GET /api/things 403", "DELETE /api/things 401"}));
}

TEST_F(RouteTree, LocalModeWithoutAGuardRefusesEverything) {
  serve(true, false);
  // The last target has no route, yet expects 403 like the others: the refusal comes before
  // routing.
  for (const char* target : {"/health", "/api/things", "/api/nothing-here"}) {
    // The right token is sent on purpose; with no guard to check it, it must not open anything.
    const Reply reply = call("GET", target, kLocalToken);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, kLocalAuthRequired) << target;
  }
}

TEST_F(RouteTree, LocalModeWithoutOriginsAllowsNone) {
  serve(true, true, {});
  const Reply reply = call("OPTIONS", "/health", {{"origin", kOrigin}});
  EXPECT_EQ(reply.status, 200);
  // An empty list means that no origin is allowed, not that any is.
  EXPECT_FALSE(reply.header("access-control-allow-origin"));
}

// The function is given route patterns, not request paths, hence the literal "{port}" and
// "{*asset_path}".
TEST(CsrfScope, OnlyTheSocketTunnelProxiesAndAssetsAreExempt) {
  for (const char* path : {"/ws", "/api/tunnel/devices", "/api/ppt-proxy/{port}",
                           "/api/office-watch-proxy/{port}", "/api/assets/logos/{*asset_path}"})
    EXPECT_TRUE(is_csrf_exempt_route(path)) << path;
  // Near misses: "/api/tunnels" shares its letters with the tunnel prefix but not the slash, and
  // "/ws/x" shows that the socket is matched whole and not as a prefix.
  for (const char* path :
       {"/health", "/api/conversations", "/api/tunnels", "/api/assets", "/login", "/wsx", "/ws/x", ""})
    EXPECT_FALSE(is_csrf_exempt_route(path)) << path;
}

}  // namespace route_tree_test
