/*
 * Runs a one-thread loopback HTTP listener whose single route, POST "/tool", answers 503 to
 * requests that pass the guard and 403 to those that do not. start() binds before it builds the
 * guard's state, because the accepted Host values contain the port the bind yields. The route's
 * layer then checks each request's headers against that state before the handler runs.
 */
#include "services/guide_server.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "mirbex/common/error.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/server.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

// Changes only A-Z, whatever the locale; bytes outside ASCII stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Filled in start() before serving begins and only read afterwards, so requests share it without a
// lock.
struct GuideState {
  std::string token;
  std::array<std::string, 3> allowed_hosts;
};

// Takes `state` by value so that the coroutine holds its own reference while it is suspended in
// `next`.
asio::awaitable<http::Response> guard_tool_request(std::shared_ptr<const GuideState> state,
                                                   http::Request& request, http::Next next) {
  if (!guide_request_admitted(request.headers, state->allowed_hosts, state->token)) {
    const common::ErrorBody body{"Forbidden.", "FORBIDDEN", std::nullopt};
    co_return http::Response::json(403, body.to_text());
  }
  co_return co_await next(request);
}

// The guide tools join here with the team and assistant services; until then
// a tool call is answered as unavailable.
asio::awaitable<http::Response> handle_tool_request(http::Request&, http::RouteContext&) {
  const common::ErrorBody body{"The guide tools are not available.", "SERVICE_UNAVAILABLE", std::nullopt};
  co_return http::Response::json(503, body.to_text());
}

}  // namespace

bool guide_request_admitted(const http::Headers& headers, const std::array<std::string, 3>& allowed_hosts,
                            std::string_view token) {
  const auto hosts = headers.get_all("host");
  // A missing or repeated Host is refused. The port is part of the match: on port 4100
  // "LOCALHOST:4100" passes, "localhost" does not.
  if (hosts.size() != 1 ||
      std::ranges::find(allowed_hosts, lower_ascii(hosts.front())) == allowed_hosts.end()) {
    return false;
  }
  const auto origins = headers.get_all("origin");
  if (origins.size() > 1) return false;
  if (origins.size() == 1) {
    const auto origin = lower_ascii(origins.front());
    const bool local =
        origin.starts_with("http://") &&
        std::ranges::find(allowed_hosts, std::string_view(origin).substr(7)) != allowed_hosts.end();
    if (!local) return false;
  }
  const auto auth = headers.get_all("authorization");
  if (auth.size() != 1 || !auth.front().starts_with("Bearer ")) return false;
  const auto given = auth.front().substr(7);
  // Lengths must agree first, since CRYPTO_memcmp reads token.size() bytes from both sides.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::expected<std::unique_ptr<GuideMcpServer>, std::string> GuideMcpServer::start() {
  std::unique_ptr<GuideMcpServer> server(new GuideMcpServer());
  server->token_ = common::generate_id();
  http::ServerOptions options;
  options.threads = 1;
  options.thread_name = "mirbex-guide";
  auto bound = http::Server::bind({asio::ip::make_address_v4("127.0.0.1"), 0}, options);
  if (!bound)
    return std::unexpected(
        fmt::format("Failed to bind guide MCP HTTP listener: {}", bound.error().message()));
  server->server_ = std::move(*bound);
  server->port_ = server->server_->local_endpoint().port();
  auto state = std::make_shared<GuideState>();
  state->token = server->token_;
  state->allowed_hosts = {fmt::format("127.0.0.1:{}", server->port_),
                          fmt::format("localhost:{}", server->port_), fmt::format("[::1]:{}", server->port_)};
  auto router = std::make_shared<http::Router>();
  router->group()
      .layer([state](http::Request& request, http::Next next) {
        return guard_tool_request(state, request, next);
      })
      .post("/tool", http::Handler(handle_tool_request));
  // Serving starts last, once the token, hosts and route are in place.
  server->server_->start(router);
  return server;
}

// Defined here because the header only forward-declares http::Server, and unique_ptr needs the
// complete type to delete it.
GuideMcpServer::~GuideMcpServer() = default;

asio::awaitable<void> GuideMcpServer::stop() { co_await server_->shutdown(); }

}  // namespace mirbex::app
