#include "mirbex/team/guide/server.hpp"

#include <fmt/format.h>

#include <array>

#include "guide/handlers.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"

namespace mirbex::team::guide {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::warn;

namespace {

inline const common::ComponentLogger server_logger{"mirbex_team::guide::server"};

// A request may carry at most this much body.
constexpr std::size_t kGuideBodyLimit = 2 * 1024 * 1024;

struct GuideState {
  std::string token;
  std::array<std::string, 3> allowed_hosts;
  std::shared_ptr<const GuideSlots> slots;
};

http::Response forbidden() {
  common::log_event(*server_logger(), warn, "Guide HTTP: request from an unexpected host or origin", {});
  return http::Response::json(403, R"({"error":"forbidden"})");
}

http::Response unauthorized() {
  common::log_event(*server_logger(), warn, "Guide HTTP: unauthorized request", {});
  return http::Response::json(401, R"({"error":"unauthorized"})");
}

// The presented token after "Bearer ", or none when the header is unusable.
std::optional<std::string_view> bearer_of(const http::Request& request) {
  const auto values = request.headers.get_all("authorization");
  if (values.size() != 1) return std::nullopt;
  const auto value = values.front();
  if (value.empty() || !http::is_header_text(value) || value.size() < 8 || !value.starts_with("Bearer "))
    return std::nullopt;
  return value.substr(7);
}

// The caller the request's token names, when it is a token of this server.
std::optional<ai_agent::GuideCaller> caller_of(const GuideState& state, const http::Request& request) {
  const auto presented = bearer_of(request);
  if (!presented) return std::nullopt;
  return ai_agent::guide_token_caller(state.token, *presented);
}

// Host and Origin first, then the token, before the body is read: a token
// names its caller, so it is checked on its own.
asio::awaitable<http::Response> guard_tool_request(std::shared_ptr<const GuideState> state,
                                                   http::Request& request, http::Next next) {
  // Other methods go on to the router's own 405.
  if (request.method != http::Method::Post) co_return co_await next(request);
  const auto hosts = request.headers.get_all("host");
  std::string host;
  if (hosts.size() > 1) co_return forbidden();
  if (hosts.size() == 1) {
    if (!http::is_header_text(hosts.front())) co_return forbidden();
    host = common::text::ascii_lower(hosts.front());
  } else if (auto authority = http::target_authority(request.target); authority && !authority->empty()) {
    host = common::text::ascii_lower(*authority);
  } else {
    co_return forbidden();
  }
  if (std::ranges::find(state->allowed_hosts, host) == state->allowed_hosts.end()) co_return forbidden();
  if (!request.headers.get_all("origin").empty()) co_return forbidden();
  if (!caller_of(*state, request)) co_return unauthorized();
  co_return co_await next(request);
}

// The member of the body when it is a string, else the empty text.
std::string bound_text(const Json& body, const char* key) {
  const auto* text = body_text(body, key);
  return text != nullptr ? *text : std::string();
}

asio::awaitable<http::Response> handle_tool(std::shared_ptr<const GuideState> state, http::Request& request,
                                            http::RouteContext& /*context*/) {
  // The guard let only a token of this server through.
  const auto caller = caller_of(*state, request);
  if (!caller) co_return unauthorized();
  // The HTTP layer's refusals of the body (415, 413, 400), in that order.
  auto text = http::json_body(request);
  if (!text) co_return http::error_reply(std::move(text.error()));
  auto parsed = common::json::parse(*text);
  if (!parsed) co_return http::error_reply(common::from_rejection(common::JsonRejection::Invalid));
  // The body must name the caller its token names. JSON that is no object
  // names none: refused as a body, unless the token is the one of a caller
  // without conversation and user.
  if (bound_text(*parsed, "conversation_id") != caller->conversation_id ||
      bound_text(*parsed, "user_id") != caller->user_id) {
    if (!parsed->is_object())
      co_return http::error_reply(common::from_rejection(common::JsonRejection::Invalid));
    co_return unauthorized();
  }
  auto answer = co_await handle_tool_request(std::move(*parsed), state->slots);
  auto response = http::Response::json(200, common::json::to_text(answer));
  response.headers.set("Connection", "close");
  co_return response;
}

}  // namespace

Json guide_result(const Json& value) { return Json{{"result", common::json::to_text(value)}}; }

Json refusal(std::string message) { return Json{{"error", "refused"}, {"reason", std::move(message)}}; }

std::expected<std::unique_ptr<GuideMcpServer>, std::string> GuideMcpServer::start(
    std::shared_ptr<const common::Late<GuideServices>> services) {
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
  if (server->port_ == 0) return std::unexpected(std::string("Failed to read guide MCP local addr: no port"));
  if (!services) services = std::make_shared<const common::Late<GuideServices>>();
  server->slots_ = std::make_shared<GuideSlots>(GuideSlots{std::move(services)});
  auto state = std::make_shared<GuideState>();
  state->token = server->token_;
  state->allowed_hosts = {fmt::format("127.0.0.1:{}", server->port_),
                          fmt::format("localhost:{}", server->port_), fmt::format("[::1]:{}", server->port_)};
  state->slots = server->slots_;
  auto router = std::make_shared<http::Router>();
  router->group()
      .body_limit(kGuideBodyLimit)
      .layer([state](http::Request& request, http::Next next) {
        return guard_tool_request(state, request, next);
      })
      .post("/tool", http::Handler([state](http::Request& request, http::RouteContext& context) {
              return handle_tool(state, request, context);
            }));
  server->server_->start(router);
  common::log_event(*server_logger(), debug, "Guide MCP Server started", {{"http_port", server->port_}});
  return server;
}

GuideMcpServer::~GuideMcpServer() = default;

asio::awaitable<void> GuideMcpServer::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  common::log_event(*server_logger(), debug, "Guide MCP Server stop requested", {{"http_port", port_}});
  co_await server_->shutdown();
}

}  // namespace mirbex::team::guide
