// The order in which a request body is refused, over a real socket.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/typed_route.hpp"
#include "server_fixture.hpp"

namespace asio = boost::asio;
using namespace mirbex::http;
using namespace mirbex::http::testing;
using mirbex::common::async::Runtime;
using namespace server_test;

namespace refusal_probe {
// The body of the JSON routes. The 32-bit unsigned count is the source of the range 0 to
// 4294967295 in the expected 400 reply.
struct Probe {
  std::string name;
  std::uint32_t count;
};
MIRBEX_RECORD_DECL(Probe);
MIRBEX_RECORD(Probe, MIRBEX_FIELD(name), MIRBEX_FIELD(count));
}  // namespace refusal_probe

namespace {

// Receives a probe that is already parsed, so a refused body never gets here. Bare sends the
// fields without a success wrapper, which is why the valid case expects its own text back.
asio::awaitable<Result<Bare<refusal_probe::Probe>>> echo_json(RouteContext&, refusal_probe::Probe probe) {
  co_return Bare<refusal_probe::Probe>{std::move(probe)};
}

// Works on the request itself, so no content type is asked for and the limit shows only as an
// error from raw_body, which has to be turned into a reply here.
asio::awaitable<Response> body_size(Request& request, RouteContext&) {
  auto body = raw_body(request);
  if (!body) co_return error_reply(body.error());
  co_return Response::text(200, std::to_string(body->size()));
}

// Has no body parameter, so even an oversized body of the wrong type gets a 200.
asio::awaitable<Result<>> ping(RouteContext&) { co_return Result<>(); }

}  // namespace

// A body is refused only by a route that reads it, and only after the router
// has told 404 and 405 apart; then the content type comes before the size,
// the size before the text.
TEST(ServerRefusals, ComeInTheirOrderOverARealSocket) {
  Runtime rt(2);
  auto router = std::make_shared<Router>();
  // 64 bytes let the plain bodies through (22 for valid, 26 for invalid) and stop the padded ones.
  router->default_body_limit(64);
  router->post("/probe", echo_json).post("/ping", ping).post("/size", body_size);
  // The same handler under a larger limit: the padded probe that /probe refuses with 413 is
  // accepted here.
  router->group().body_limit(1024).post("/roomy", echo_json);
  router->layer(error_envelope_layer());
  // Port 0 lets the system pick a free port, so the real one is read from the server further down.
  auto bound = Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  auto server = std::move(*bound);
  server->start(router);
  const auto port = server->local_endpoint().port();

  const std::string valid = R"({"name":"a","count":2})";
  const std::string invalid = R"({"name":"a","count":"two"})";
  const std::string big_valid = padded_probe(200);
  // Trailing spaces leave the JSON as it was and add only size, 226 bytes in all. On /probe it
  // must give 413, not the 400 of its bad count, which shows that the size is checked before the
  // text.
  const std::string big_invalid = invalid + std::string(200, ' ');
  const char* json = "application/json";
  const char* text = "text/plain";
  const std::string kMethodNotAllowed =
      R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})";
  struct Case {
    std::string method;
    std::string target;
    const char* content_type;  // nullptr: none
    std::string body;
    int status;
    std::string reply;
  };
  // Many rows are wrong in several ways at once, and the status tells which check ran first. The
  // big_invalid row without a type fails on type, size and field, yet must answer 415.
  const std::vector<Case> cases = {
      {"POST", "/nowhere", json, big_valid, 404, kNotFound},
      {"PUT", "/probe", json, big_valid, 405, kMethodNotAllowed},
      {"POST", "/probe", text, big_valid, 415, kUnsupported},
      {"POST", "/probe", nullptr, big_invalid, 415, kUnsupported},
      {"POST", "/probe", text, invalid, 415, kUnsupported},
      {"POST", "/probe", json, big_invalid, 413, kTooLarge},
      {"POST", "/probe", json, big_valid, 413, kTooLarge},
      {"POST", "/probe", json, invalid, 400, invalid_field("count", "a whole number from 0 to 4294967295")},
      {"POST", "/probe", json, valid, 200, valid},
      // The group's own limit.
      {"POST", "/roomy", json, big_valid, 200, R"({"name":"x","count":1})"},
      // A route that reads no body never refuses one.
      {"POST", "/ping", text, big_invalid, 200, R"({"success":true})"},
      // A raw route checks the limit itself.
      {"POST", "/size", text, big_valid, 413, kTooLarge},
      {"POST", "/size", text, valid, 200, std::to_string(valid.size())},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A null type sends no header at all, which is a different case from an empty value.
    if (c.content_type) headers.emplace_back("content-type", c.content_type);
    Reply reply = send_request(port, c.method, c.target, c.body, headers);
    // The body size is printed because several rows share their method and target.
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body.size();
    EXPECT_EQ(reply.body, c.reply) << c.method << " " << c.target << " " << c.body.size();
  }
  // Waits for the shutdown to finish while the runtime that has to run it still exists.
  rt.block_on(server->shutdown());
}
