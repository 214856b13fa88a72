#include "mirbex/mcp/routes.hpp"

#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp {

std::expected<McpServerResponse, common::ApiError> shown_to(CallerKind caller, McpServerResponse response) {
  if (caller == CallerKind::Local) return response;
  Json transport = common::record::write_json(response.transport.value());
  db::mask_mcp_transport(transport);
  auto masked = common::record::read_json<McpServerTransport>(transport);
  if (!masked)
    return std::unexpected(
        common::ApiError::Internal("masking an MCP server failed: " + masked.error().message));
  response.transport =
      api_types::Shown<McpServerTransport>::masked(*masked, [](const McpServerTransport& t) { return t; });
  if (response.original_json) {
    auto text = db::mask_original_json(response.original_json->value());
    if (text) {
      response.original_json = api_types::ShownText::masked(*text, [](const std::string& t) { return t; });
    } else {
      response.original_json.reset();
    }
  }
  return response;
}

namespace routes {

using api_types::mcp::CreateMcpServerRequest;
using api_types::mcp::TestMcpConnectionRequest;
using api_types::mcp::UpdateMcpServerRequest;
using http::Created;
using http::Result;
using http::RouteContext;
using State = McpRouterState;

Result<McpServerResponse> shown(const RouteContext& ctx, McpResult<McpServerResponse> result) {
  if (!result) return std::unexpected(result.error().to_api_error());
  return shown_to(auth::caller_kind(ctx.request()), std::move(*result));
}

asio::awaitable<Result<std::vector<McpServerResponse>>> list_servers(State state, RouteContext& ctx) {
  auto listed = co_await state.config_service->list_servers();
  if (!listed) co_return std::unexpected(listed.error().to_api_error());
  const auto caller = auth::caller_kind(ctx.request());
  std::vector<McpServerResponse> out;
  out.reserve(listed->size());
  for (auto& server : *listed) {
    auto one = shown_to(caller, std::move(server));
    if (!one) co_return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  co_return out;
}

asio::awaitable<Result<McpServerResponse>> get_server(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return shown(ctx, co_await state.config_service->get_server(std::move(id)));
}

asio::awaitable<Result<Created<McpServerResponse>>> add_server(State state, RouteContext& ctx,
                                                               CreateMcpServerRequest body) {
  auto added =
      co_await state.config_service->add_server_as(std::move(body), auth::caller_kind(ctx.request()));
  auto reply = shown(ctx, std::move(added));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Created<McpServerResponse>{std::move(*reply)};
}

asio::awaitable<Result<McpServerResponse>> edit_server(State state, RouteContext& ctx,
                                                       UpdateMcpServerRequest body) {
  std::string id = ctx.param("id");
  co_return shown(ctx, co_await state.config_service->edit_server_as(std::move(id), std::move(body),
                                                                     auth::caller_kind(ctx.request())));
}

asio::awaitable<Result<>> delete_server(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  auto deleted = co_await state.config_service->delete_server(std::move(id));
  if (!deleted) co_return std::unexpected(deleted.error().to_api_error());
  co_return Result<>{};
}

asio::awaitable<Result<McpServerResponse>> toggle_server(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return shown(ctx, co_await state.config_service->toggle_server(std::move(id)));
}

asio::awaitable<Result<http::Response>> test_connection(State state, RouteContext&,
                                                        TestMcpConnectionRequest body) {
  McpServerTransport transport = std::move(body.transport);
  if (body.id) {
    auto restored = co_await state.config_service->with_stored_secrets(*body.id, std::move(transport));
    if (!restored) co_return std::unexpected(restored.error().to_api_error());
    transport = std::move(*restored);
  }
  std::optional<std::string> scope = body.runtime_scope_id ? body.runtime_scope_id : body.id;
  api_types::mcp::McpConnectionTestResult result;
  result = co_await state.test_service->test_connection_with_runtime_scope(
      std::move(body.name), std::move(transport), std::move(scope));
  if (body.id) {
    auto stored = co_await state.config_service->persist_test_result(*body.id, result);
    if (!stored) co_return std::unexpected(stored.error().to_api_error());
  }
  if (auto failed = api_types::mcp::test_failure_reply(result))
    co_return http::error_response_reply(failed->status, failed->body);
  co_return http::api_reply(
      api_types::ApiResponse<api_types::mcp::McpConnectionTestResult>::ok(std::move(result)));
}

}  // namespace routes

void mcp_routes(http::StateGroup<McpRouterState> group) {
  group.get("/api/mcp/servers", routes::list_servers)
      .post("/api/mcp/servers", routes::add_server)
      .get("/api/mcp/servers/{id}", routes::get_server)
      .put("/api/mcp/servers/{id}", routes::edit_server)
      .del("/api/mcp/servers/{id}", routes::delete_server)
      .post("/api/mcp/servers/{id}/toggle", routes::toggle_server)
      .post("/api/mcp/test-connection", routes::test_connection);
}

}  // namespace mirbex::mcp
