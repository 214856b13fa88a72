/*
 * Binds the HTTP routes for settings, client preferences, providers, system information and
 * runtime preparation to the services held in the router state. A handler takes what it needs from
 * the path, query or body, awaits one service call and turns the outcome into a reply. Service
 * errors pass through api_error, directly or by way of result_of, so logging and conversion happen
 * in one place. Replies that carry a provider also pass through shown, which masks secrets for
 * client callers. The two functions at the end register the handlers, with the Bedrock connection
 * test in a group and state of its own.
 */
#include "mirbex/system/routes.hpp"

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/system/bedrock_probe.hpp"
#include "mirbex/system/sysinfo.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace routes {

using api_types::system::ClientPreferenceUpdates;
using api_types::system::ClientPrefQuery;
using http::Created;
using http::Result;
using http::RouteContext;
using State = SystemRouterState;
using api_types::provider::FetchModelsRequest;
using api_types::provider::TestBedrockConnectionRequest;
using api_types::runtime::EnsureManagedAcpToolRequest;
using api_types::runtime::EnsureNodeRuntimeRequest;

// The data of a prepared runtime.
struct RuntimeReady {
  // Stays true in the replies built here, as a failed preparation is answered with an error
  // instead of a false value.
  bool ready = true;
};
MIRBEX_RECORD_DECL(RuntimeReady);
MIRBEX_RECORD(RuntimeReady, MIRBEX_FIELD(ready));

// The error's reply; the kinds whose text the client never sees are logged.
common::ApiError api_error(const RouteContext& ctx, const SystemError& error) {
  using K = SystemError::Kind;
  // Other kinds become a reply without a log line here.
  if (error.kind == K::Internal || error.kind == K::BadGateway || error.kind == K::Timeout)
    routes_logger()->error("system route failed route={} error={}", ctx.route_template(), error.display());
  return error.to_api_error();
}

// Carries a service result over to a route result, moving the value out on success. Handlers that
// must change the value first, such as those returning providers, check the error themselves and
// call api_error.
template <class T>
Result<T> result_of(const RouteContext& ctx, SystemResult<T> result) {
  if (!result) return std::unexpected(api_error(ctx, result.error()));
  // A void result has no value to dereference, so this branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The reply as the caller may see it.
ProviderResponse shown(const RouteContext& ctx, ProviderResponse response) {
  // Callers of another kind get the response as the service built it. A new route that returns a
  // provider has to go through here, or its client callers would see unmasked values.
  if (auth::caller_kind(ctx.request()) == CallerKind::Client) mask_provider(response);
  return response;
}

asio::awaitable<Result<SystemSettingsResponse>> get_settings(State state, RouteContext& ctx) {
  co_return result_of(ctx, co_await state.settings_service->get_settings());
}

asio::awaitable<Result<SystemSettingsResponse>> update_settings(State state, RouteContext& ctx,
                                                                UpdateSettingsRequest body) {
  co_return result_of(ctx, co_await state.settings_service->update_settings(std::move(body)));
}

// The query is parsed by hand because this handler takes no body, and a query that does not parse
// is answered as a bad request before the service is called.
asio::awaitable<Result<Json>> get_client_preferences(State state, RouteContext& ctx) {
  auto query = common::record::read_query<ClientPrefQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  std::vector<std::string> keys;
  // Without a `keys` parameter the list stays empty, and the service is still asked with that
  // empty list.
  if (query->keys) keys = client_pref::keys_of(*query->keys);
  // The caller kind goes along, so the service can answer differently for different callers.
  co_return result_of(ctx, co_await state.client_pref_service->preferences_as(
                               auth::caller_kind(ctx.request()), std::move(keys)));
}

asio::awaitable<Result<>> update_client_preferences(State state, RouteContext& ctx,
                                                    ClientPreferenceUpdates body) {
  co_return result_of(ctx, co_await state.client_pref_service->update_preferences(std::move(body.entries)));
}

asio::awaitable<Result<std::vector<ProviderResponse>>> list_providers(State state, RouteContext& ctx) {
  auto listed = co_await state.provider_service->list();
  if (!listed) co_return std::unexpected(api_error(ctx, listed.error()));
  // Each entry is moved through shown and back into its own slot, so the order of the list is
  // kept.
  for (auto& response : *listed) response = shown(ctx, std::move(response));
  co_return std::move(*listed);
}

asio::awaitable<Result<Created<ProviderResponse>>> create_provider(State state, RouteContext& ctx,
                                                                   CreateProviderRequest body) {
  auto created = co_await state.provider_service->create(std::move(body));
  if (!created) co_return std::unexpected(api_error(ctx, created.error()));
  // The Created wrapper sets this reply apart from the plain one update_provider gives; the
  // masking is the same, so a client gets the key it just sent back as a mask.
  co_return Created<ProviderResponse>{shown(ctx, std::move(*created))};
}

asio::awaitable<Result<ProviderResponse>> update_provider(State state, RouteContext& ctx,
                                                          UpdateProviderRequest body) {
  std::string id = ctx.param("id");
  // The service needs the caller kind for the update itself, not just for the reply:
  // keep_masked_secrets watches a client's change of platform or base URL more strictly.
  auto updated = co_await state.provider_service->update_as(auth::caller_kind(ctx.request()), std::move(id),
                                                            std::move(body));
  if (!updated) co_return std::unexpected(api_error(ctx, updated.error()));
  co_return shown(ctx, std::move(*updated));
}

asio::awaitable<Result<>> delete_provider(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return result_of(ctx, co_await state.provider_service->remove(std::move(id)));
}

// Uses neither the state nor the request. The version comes from the cache, and this handler has
// no error path of its own.
asio::awaitable<Result<SystemInfoResponse>> get_system_info(State, RouteContext&) {
  co_return sysinfo::get_system_info_with(co_await VersionCache::quarnix().get());
}

asio::awaitable<Result<FetchModelsResponse>> fetch_models_anonymous(State state, RouteContext& ctx,
                                                                    FetchModelsAnonymousRequest body) {
  co_return result_of(ctx, co_await state.model_fetch_service->fetch_models_anonymous(std::move(body)));
}

asio::awaitable<Result<FetchModelsResponse>> fetch_models(State state, RouteContext& ctx,
                                                          FetchModelsRequest body) {
  std::string id = ctx.param("id");
  // The provider is named by the path; try_fix is the one field taken from the body. The anonymous
  // variant passes its whole body on instead.
  co_return result_of(ctx, co_await state.model_fetch_service->fetch_models(std::move(id), body.try_fix));
}

asio::awaitable<Result<ProtocolDetectionResponse>> detect_protocol(State state, RouteContext& ctx,
                                                                   DetectProtocolRequest body) {
  co_return result_of(ctx, co_await state.protocol_service->detect_protocol(std::move(body)));
}

asio::awaitable<Result<UpdateCheckResult>> check_update(State state, RouteContext& ctx,
                                                        UpdateCheckRequest body) {
  co_return result_of(ctx, co_await state.version_service->check_update(std::move(body)));
}

asio::awaitable<Result<RuntimeReady>> ensure_node_runtime(State state, RouteContext& ctx,
                                                          EnsureNodeRuntimeRequest body) {
  auto prepared = co_await state.runtime_prepare_service->ensure_node_runtime(std::move(body.scope));
  if (!prepared) co_return std::unexpected(api_error(ctx, prepared.error()));
  // The service reports success without a value, so the reply is built here with its default of
  // true.
  co_return RuntimeReady{};
}

// Same shape as ensure_node_runtime, with the tool id passed on as sent. The service checks it, so
// an unknown id comes back as a service error.
asio::awaitable<Result<RuntimeReady>> ensure_managed_acp_tool(State state, RouteContext& ctx,
                                                              EnsureManagedAcpToolRequest body) {
  auto prepared = co_await state.runtime_prepare_service->ensure_managed_acp_tool(std::move(body.tool_id),
                                                                                  std::move(body.scope));
  if (!prepared) co_return std::unexpected(api_error(ctx, prepared.error()));
  co_return RuntimeReady{};
}

// Returns a whole http::Response because success is told by a message rather than by a data
// record.
asio::awaitable<Result<http::Response>> test_bedrock(ConnectionTestRouterState state, RouteContext& ctx,
                                                     TestBedrockConnectionRequest body) {
  auto tested = co_await state.service->test_bedrock_connection(std::move(body.bedrock_config));
  if (!tested) co_return std::unexpected(api_error(ctx, tested.error()));
  co_return http::api_reply(api_types::ApiResponse<>::with_message("Connection successful"));
}

}  // namespace routes

// Kept apart from system_routes because its handler takes a ConnectionTestRouterState.
void connection_test_routes(http::StateGroup<ConnectionTestRouterState> group) {
  group.post("/api/bedrock/test-connection", routes::test_bedrock);
}

// The `{id}` placeholder must keep its name, since the handlers read it with ctx.param("id").
// Paths may repeat under different methods: GET and PATCH on /api/settings reach different
// handlers.
void system_routes(http::StateGroup<SystemRouterState> group) {
  group.get("/api/settings", routes::get_settings)
      .patch("/api/settings", routes::update_settings)
      .get("/api/settings/client", routes::get_client_preferences)
      .put("/api/settings/client", routes::update_client_preferences)
      .get("/api/providers", routes::list_providers)
      .post("/api/providers", routes::create_provider)
      .put("/api/providers/{id}", routes::update_provider)
      .del("/api/providers/{id}", routes::delete_provider)
      .get("/api/system/info", routes::get_system_info)
      .post("/api/providers/fetch-models", routes::fetch_models_anonymous)
      .post("/api/providers/detect-protocol", routes::detect_protocol)
      .post("/api/providers/{id}/models", routes::fetch_models)
      .post("/api/system/check-update", routes::check_update)
      .post("/api/system/ensure-node-runtime", routes::ensure_node_runtime)
      .post("/api/system/ensure-managed-acp-tool", routes::ensure_managed_acp_tool);
}

}  // namespace mirbex::system
