#include "mirbex/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/layers.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using mirbex::common::async::Runtime;

namespace {

// Answers "<template> <name>=<value>..." so a test sees what matched.
asio::awaitable<Response> describe(Request&, RouteContext& context) {
  std::string text(context.route_template());
  for (const auto& [name, value] : context.params()) text += " " + std::string(name) + "=" + value;
  co_return Response::text(200, std::move(text));
}

asio::awaitable<Response> run(const Router& router, Method method, std::string target) {
  Request request;
  request.method = method;
  request.target = target;
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  co_return co_await router.handle(request);
}

}  // namespace

TEST(Router, MatchesTemplatesAndTellsNotFoundFromMethodNotAllowed) {
  Router router;
  router.get("/", describe)
      .get("/health", describe)
      .get("/api/conversations/{id}", describe)
      .get("/api/conversations/search", describe)
      .get("/api/conversations/{id}/messages", describe)
      .post("/api/conversations/{id}/messages", describe)
      .get("/api/a/{x}/c", describe)
      .get("/api/a/b/d", describe)
      .get("/assets/{*path}", describe)
      .get("/files/", describe);

  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Method::Get, "/", 200, "/"},
      {Method::Get, "/health", 200, "/health"},
      {Method::Get, "/health?verbose=1", 200, "/health"},
      {Method::Head, "/health", 200, "/health"},
      {Method::Get, "/healthz", 404, ""},
      {Method::Get, "/health/", 404, ""},
      {Method::Post, "/health", 405, ""},
      {Method::Get, "/api/conversations/c-1", 200, "/api/conversations/{id} id=c-1"},
      {Method::Get, "/api/conversations/search", 200, "/api/conversations/search"},
      {Method::Get, "/api/conversations/a%20b%2Fc", 200, "/api/conversations/{id} id=a b/c"},
      {Method::Get, "/api/conversations/%C3%A9t%C3%A9", 200, "/api/conversations/{id} id=\xC3\xA9t\xC3\xA9"},
      {Method::Get, "/api/conversations/%FF", 400, "Invalid URL"},
      {Method::Get, "/api/conversations/%zz", 400, "Invalid URL"},
      {Method::Get, "/api/conversations/", 404, ""},
      {Method::Get, "/api/conversations/7/messages", 200, "/api/conversations/{id}/messages id=7"},
      {Method::Post, "/api/conversations/7/messages", 200, "/api/conversations/{id}/messages id=7"},
      {Method::Delete, "/api/conversations/7/messages", 405, ""},
      // A literal segment that leads nowhere gives way to a parameter.
      {Method::Get, "/api/a/b/c", 200, "/api/a/{x}/c x=b"},
      {Method::Get, "/api/a/b/d", 200, "/api/a/b/d"},
      {Method::Get, "/assets/logos/x.png", 200, "/assets/{*path} path=logos/x.png"},
      {Method::Get, "/assets/", 404, ""},
      {Method::Get, "/files/", 200, "/files/"},
      {Method::Get, "/files", 404, ""},
      {Method::Get, "*", 404, ""},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    Response response = rt.block_on(run(router, c.method, c.target));
    EXPECT_EQ(response.status, c.status) << to_string(c.method) << " " << c.target;
    EXPECT_EQ(response.body, c.body) << to_string(c.method) << " " << c.target;
  }
  Response not_allowed = rt.block_on(run(router, Method::Delete, "/api/conversations/7/messages"));
  EXPECT_EQ(not_allowed.headers.get("allow").value_or(""), "GET,HEAD,POST");
}

TEST(Router, LayersRunInOrderAndRouteLayersOnlyForTheirGroupsPaths) {
  std::vector<std::string> trace;
  auto tracing = [&trace](std::string name) -> Layer {
    return [&trace, name](Request& request, Next next) -> asio::awaitable<Response> {
      trace.push_back(name + ">");
      Response response = co_await next(request);
      trace.push_back("<" + name);
      co_return response;
    };
  };
  auto handler = [&trace](Request&, RouteContext&) -> asio::awaitable<Response> {
    trace.push_back("handler");
    co_return Response::empty(204);
  };
  Router router;
  router.group().layer(tracing("g1")).layer(tracing("g2")).get("/api/x", handler);
  router.get("/open", handler);
  router.layer(tracing("inner")).layer(tracing("outer"));

  Runtime rt(2);
  struct Case {
    Method method;
    std::string path;
    int status;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {Method::Get,
       "/api/x",
       204,
       {"outer>", "inner>", "g2>", "g1>", "handler", "<g1", "<g2", "<inner", "<outer"}},
      // The route layers of the group see a wrong method on its path.
      {Method::Post, "/api/x", 405, {"outer>", "inner>", "g2>", "g1>", "<g1", "<g2", "<inner", "<outer"}},
      {Method::Get, "/nowhere", 404, {"outer>", "inner>", "<inner", "<outer"}},
      {Method::Get, "/open", 204, {"outer>", "inner>", "handler", "<inner", "<outer"}},
  };
  for (const auto& c : cases) {
    trace.clear();
    EXPECT_EQ(rt.block_on(run(router, c.method, c.path)).status, c.status) << c.path;
    EXPECT_EQ(trace, c.trace) << c.path;
  }
}

TEST(Router, LayerCanAnswerWithoutCallingTheRest) {
  bool reached = false;
  Router router;
  router.group()
      .layer([](Request&, Next) -> asio::awaitable<Response> { co_return Response::empty(401); })
      .get("/secret", [&reached](Request&, RouteContext&) -> asio::awaitable<Response> {
        reached = true;
        co_return Response::empty(200);
      });
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(run(router, Method::Get, "/secret")).status, 401);
  EXPECT_FALSE(reached);
}

TEST(Router, HandlerExceptionBecomesA500) {
  Router router;
  router.get("/boom", [](Request&, RouteContext&) -> asio::awaitable<Response> {
    throw std::runtime_error("secret internal detail");
    co_return Response::empty(200);
  });
  router.layer(error_envelope_layer());
  Runtime rt(2);
  Response response = rt.block_on(run(router, Method::Get, "/boom"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
}

TEST(Router, GroupBodyLimitAppliesToItsRoutes) {
  Router router;
  router.default_body_limit(100);
  router.group().body_limit(5000).post("/upload", describe);
  router.post("/small", describe);
  EXPECT_EQ(router.match(Method::Post, "/upload").body_limit(), 5000u);
  EXPECT_EQ(router.match(Method::Post, "/small").body_limit(), 100u);
  EXPECT_EQ(router.match(Method::Post, "/missing").body_limit(), 100u);
}

TEST(Router, BadTemplatesAndDuplicatesAreRefusedWhileBuilding) {
  const std::vector<std::string> bad = {"no-slash", "/a/{", "/a/{}", "/a/x{id}", "/a/{*rest}/more", "/a/{*}"};
  for (const auto& path : bad) {
    Router router;
    EXPECT_THROW(router.get(path, describe), std::logic_error) << path;
  }
  Router router;
  router.get("/a/{id}", describe);
  EXPECT_THROW(router.get("/a/{id}", describe), std::logic_error);
  EXPECT_THROW(router.get("/a/{other}/x", describe), std::logic_error);
  EXPECT_NO_THROW(router.post("/a/{id}", describe));
}
