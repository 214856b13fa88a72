/*
 * Serves the HTTP routes for MCP servers: their configuration, connection tests, import from agent
 * tools and OAuth sign-in. The handlers take the services from the router state, call them and
 * turn an McpError into an ApiError with to_api_error(). Server records leave only by way of
 * shown_to(), which masks secrets for callers that are not local, so a new handler that returns
 * servers has to use it too. mcp_routes() ties paths to handlers.
 */
#include "mirbex/mcp/routes.hpp"

#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/target_masks.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::mcp {

// Local callers get the record unchanged. For others the transport is written to JSON, masked
// there and read back into its type, since the masking works on JSON. If the masked form cannot be
// read back the call fails, and the unmasked transport is not used instead.
std::expected<McpServerResponse, common::ApiError> shown_to(CallerKind caller, McpServerResponse response) {
  if (caller == CallerKind::Local) return response;
  Json transport = common::record::write_json(response.transport.value());
  db::mask_mcp_transport(transport);
  auto masked = common::record::read_json<McpServerTransport>(transport);
  if (!masked)
    return std::unexpected(
        common::ApiError::Internal("masking an MCP server failed: " + masked.error().message));
  // The value is masked already, so the function given here returns it unchanged.
  response.transport =
      api_types::Shown<McpServerTransport>::masked(*masked, [](const McpServerTransport& t) { return t; });
  if (response.original_json) {
    // The original JSON may repeat the transport's secrets, so it is masked as well. Where that
    // yields no text the field is dropped, which keeps the rest of the record usable.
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

// The common ending of handlers that return one server: a service error becomes its API error, and
// a record goes through the masking for the caller of this request.
Result<McpServerResponse> shown(const RouteContext& ctx, McpResult<McpServerResponse> result) {
  if (!result) return std::unexpected(result.error().to_api_error());
  return shown_to(auth::caller_kind(ctx.request()), std::move(*result));
}

// Masks a list in its order. One record that cannot be masked fails the whole reply, so the caller
// never gets a list that is silently shorter.
Result<std::vector<McpServerResponse>> shown_list(const RouteContext& ctx,
                                                  std::vector<McpServerResponse> servers) {
  const auto caller = auth::caller_kind(ctx.request());
  std::vector<McpServerResponse> out;
  out.reserve(servers.size());
  for (auto& server : servers) {
    auto one = shown_to(caller, std::move(server));
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

asio::awaitable<Result<std::vector<McpServerResponse>>> list_servers(State state, RouteContext& ctx) {
  auto listed = co_await state.config_service->list_servers();
  if (!listed) co_return std::unexpected(listed.error().to_api_error());
  co_return shown_list(ctx, std::move(*listed));
}

asio::awaitable<Result<McpServerResponse>> get_server(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return shown(ctx, co_await state.config_service->get_server(std::move(id)));
}

asio::awaitable<Result<Created<McpServerResponse>>> add_server(State state, RouteContext& ctx,
                                                               CreateMcpServerRequest body) {
  // The service is told the caller's kind as well, as in the edit and batch import handlers, so
  // the kind matters to the write and not just to the reply.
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

// Checks the fields, fills in stored secrets when an id is given, runs the test, records the
// result and then replies. It returns a raw response because a failed test may need a status and
// body of its own.
asio::awaitable<Result<http::Response>> test_connection(State state, RouteContext&,
                                                        TestMcpConnectionRequest body) {
  // A test stores nothing of what it is given, but the values go to a
  // program or an address as a stored server's do: the same bounds.
  if (auto fits = check_server_fields("", &body.name, nullptr, &body.transport); !fits)
    co_return std::unexpected(fits.error().to_api_error());
  // The field check reads the transport, so it has to come before this move.
  McpServerTransport transport = std::move(body.transport);
  // A client that saw a masked record has no real secrets to send back, so with an id the
  // transport is completed from the stored server before it is tested.
  if (body.id) {
    auto restored = co_await state.config_service->with_stored_secrets(*body.id, std::move(transport));
    if (!restored) co_return std::unexpected(restored.error().to_api_error());
    transport = std::move(*restored);
  }
  // An explicit scope wins, then the server's id; with neither, the test runs without a scope. The
  // id is copied, not moved, because it is needed again to store the result.
  std::optional<std::string> scope = body.runtime_scope_id ? body.runtime_scope_id : body.id;
  api_types::mcp::McpConnectionTestResult result;
  result = co_await state.test_service->test_connection_with_runtime_scope(
      std::move(body.name), std::move(transport), std::move(scope));
  // The result is stored before the reply is chosen, so failed tests are recorded too. Without an
  // id there is no server to record it for.
  if (body.id) {
    auto stored = co_await state.config_service->persist_test_result(*body.id, result);
    if (!stored) co_return std::unexpected(stored.error().to_api_error());
  }
  if (auto failed = api_types::mcp::test_failure_reply(result))
    co_return http::error_response_reply(failed->status, failed->body);
  co_return http::api_reply(
      api_types::ApiResponse<api_types::mcp::McpConnectionTestResult>::ok(std::move(result)));
}

asio::awaitable<Result<std::vector<McpServerResponse>>> batch_import(
    State state, RouteContext& ctx, api_types::mcp::BatchImportMcpServersRequest body) {
  auto written = co_await state.config_service->batch_import_as(std::move(body.servers),
                                                                auth::caller_kind(ctx.request()));
  if (!written) co_return std::unexpected(written.error().to_api_error());
  co_return shown_list(ctx, std::move(*written));
}

// Each detected server is masked in place, keeping the grouping by tool. An error on one entry
// fails the whole request.
asio::awaitable<Result<std::vector<api_types::mcp::DetectedMcpServerResponse>>> get_agent_configs(
    State state, RouteContext& ctx) {
  auto tools = co_await state.sync_service->get_agent_configs();
  const auto caller = auth::caller_kind(ctx.request());
  for (auto& tool : tools) {
    for (auto& entry : tool.servers) {
      auto shown = shown_to(caller, std::move(entry.server));
      if (!shown) co_return std::unexpected(std::move(shown.error()));
      entry.server = std::move(*shown);
    }
  }
  co_return tools;
}

// The request names only a source and the wanted servers. The configurations are detected anew
// here, so the masked values that get_agent_configs may have shown are not what gets imported.
// Skipped entries are returned beside the imported ones.
asio::awaitable<Result<api_types::mcp::ImportAgentConfigsResponse>> import_agent_configs(
    State state, RouteContext& ctx, api_types::mcp::ImportAgentConfigsRequest body) {
  auto detected = co_await state.sync_service->detect_source(body.source);
  if (!detected) co_return std::unexpected(detected.error().to_api_error());
  auto imported = co_await state.config_service->import_detected(std::move(*detected), std::move(body.names));
  if (!imported) co_return std::unexpected(imported.error().to_api_error());
  auto shown = shown_list(ctx, std::move(imported->imported));
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return api_types::mcp::ImportAgentConfigsResponse{std::move(*shown), std::move(imported->skipped)};
}

// Status, login and logout all pass the given URL through resolve_server_url first, so that the
// three look for a token under the same URL.
asio::awaitable<Result<api_types::mcp::OAuthStatusResponse>> oauth_check_status(
    State state, RouteContext&, api_types::mcp::OAuthCheckStatusRequest body) {
  auto url = co_await state.config_service->resolve_server_url(std::move(body.server_url));
  if (!url) co_return std::unexpected(url.error().to_api_error());
  auto status = co_await state.oauth_service->check_oauth_status(std::move(*url));
  if (!status) co_return std::unexpected(status.error().to_api_error());
  co_return *status;
}

// The request stays open until the user finishes in the browser or the callback limit passes. A
// sign-in that fails after the browser step is still a successful reply, with the failure in its
// body; only earlier errors become API errors.
asio::awaitable<Result<api_types::mcp::OAuthLoginResponse>> oauth_login(
    State state, RouteContext&, api_types::mcp::OAuthLoginRequest body) {
  auto url = co_await state.config_service->resolve_server_url(std::move(body.server_url));
  if (!url) co_return std::unexpected(url.error().to_api_error());
  auto outcome = co_await state.oauth_service->login(std::move(*url));
  if (!outcome) co_return std::unexpected(outcome.error().to_api_error());
  co_return std::move(*outcome);
}

asio::awaitable<Result<>> oauth_logout(State state, RouteContext&, api_types::mcp::OAuthLogoutRequest body) {
  auto url = co_await state.config_service->resolve_server_url(std::move(body.server_url));
  if (!url) co_return std::unexpected(url.error().to_api_error());
  auto done = co_await state.oauth_service->logout(std::move(*url));
  if (!done) co_return std::unexpected(done.error().to_api_error());
  co_return Result<>{};
}

asio::awaitable<Result<std::vector<std::string>>> list_authenticated(State state, RouteContext& ctx) {
  auto urls = co_await state.oauth_service->list_authenticated_urls();
  if (!urls) co_return std::unexpected(urls.error().to_api_error());
  // A server URL can itself carry a secret, so it is masked for client callers.
  if (auth::caller_kind(ctx.request()) == CallerKind::Client)
    for (auto& url : *urls) url = db::mask_url(url);
  co_return std::move(*urls);
}

}  // namespace routes

// "servers/import" also fits the pattern "servers/{id}", but no POST is registered on that
// pattern, so the two do not compete. Keep this in mind when adding one.
void mcp_routes(http::StateGroup<McpRouterState> group) {
  group.get("/api/mcp/servers", routes::list_servers)
      .post("/api/mcp/servers", routes::add_server)
      .get("/api/mcp/servers/{id}", routes::get_server)
      .put("/api/mcp/servers/{id}", routes::edit_server)
      .del("/api/mcp/servers/{id}", routes::delete_server)
      .post("/api/mcp/servers/{id}/toggle", routes::toggle_server)
      .post("/api/mcp/servers/import", routes::batch_import)
      .post("/api/mcp/test-connection", routes::test_connection)
      .get("/api/mcp/agent-configs", routes::get_agent_configs)
      .post("/api/mcp/agent-configs/import", routes::import_agent_configs)
      .post("/api/mcp/oauth/check-status", routes::oauth_check_status)
      .post("/api/mcp/oauth/login", routes::oauth_login)
      .post("/api/mcp/oauth/logout", routes::oauth_logout)
      .get("/api/mcp/oauth/authenticated", routes::list_authenticated);
}

}  // namespace mirbex::mcp
