#include "mirbex/system/routes.hpp"

#include "log.hpp"
#include "mirbex/http/typed_route.hpp"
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

// The error's reply; the kinds whose text the client never sees are logged.
common::ApiError api_error(const RouteContext& ctx, const SystemError& error) {
  using K = SystemError::Kind;
  if (error.kind == K::Internal || error.kind == K::BadGateway || error.kind == K::Timeout)
    routes_logger()->error("system route failed route={} error={}", ctx.route_template(), error.display());
  return error.to_api_error();
}

template <class T>
Result<T> result_of(const RouteContext& ctx, SystemResult<T> result) {
  if (!result) return std::unexpected(api_error(ctx, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The reply as the caller may see it.
ProviderResponse shown(const RouteContext& ctx, ProviderResponse response) {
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

asio::awaitable<Result<Json>> get_client_preferences(State state, RouteContext& ctx) {
  auto query = common::record::read_query<ClientPrefQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  std::vector<std::string> keys;
  if (query->keys) keys = client_pref::keys_of(*query->keys);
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
  for (auto& response : *listed) response = shown(ctx, std::move(response));
  co_return std::move(*listed);
}

asio::awaitable<Result<Created<ProviderResponse>>> create_provider(State state, RouteContext& ctx,
                                                                   CreateProviderRequest body) {
  auto created = co_await state.provider_service->create(std::move(body));
  if (!created) co_return std::unexpected(api_error(ctx, created.error()));
  co_return Created<ProviderResponse>{shown(ctx, std::move(*created))};
}

asio::awaitable<Result<ProviderResponse>> update_provider(State state, RouteContext& ctx,
                                                          UpdateProviderRequest body) {
  std::string id = ctx.param("id");
  auto updated = co_await state.provider_service->update_as(auth::caller_kind(ctx.request()), std::move(id),
                                                            std::move(body));
  if (!updated) co_return std::unexpected(api_error(ctx, updated.error()));
  co_return shown(ctx, std::move(*updated));
}

asio::awaitable<Result<>> delete_provider(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return result_of(ctx, co_await state.provider_service->remove(std::move(id)));
}

asio::awaitable<Result<SystemInfoResponse>> get_system_info(State, RouteContext&) {
  co_return sysinfo::get_system_info_with(co_await VersionCache::quarnix().get());
}

}  // namespace routes

void system_routes(http::StateGroup<SystemRouterState> group) {
  group.get("/api/settings", routes::get_settings)
      .patch("/api/settings", routes::update_settings)
      .get("/api/settings/client", routes::get_client_preferences)
      .put("/api/settings/client", routes::update_client_preferences)
      .get("/api/providers", routes::list_providers)
      .post("/api/providers", routes::create_provider)
      .put("/api/providers/{id}", routes::update_provider)
      .del("/api/providers/{id}", routes::delete_provider)
      .get("/api/system/info", routes::get_system_info);
}

}  // namespace mirbex::system
