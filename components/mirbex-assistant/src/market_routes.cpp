/*
 * Connects the marketplace HTTP routes to AssistantService. Each handler takes what it needs from
 * the path, query or body, awaits one service call and converts the outcome into a reply or an API
 * error. Three of the actions need an explicit confirmation, which is tested before the service is
 * called. The router state is passed by value, so each coroutine holds its own copy while it is
 * suspended, whereas the route context is a reference and has to outlive the handler.
 */
#include "mirbex/assistant/market_routes.hpp"

#include "mirbex/api_types/market.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"
#include "route_result.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace market_routes_impl {

using namespace api_types::market;
using http::Result;
using http::RouteContext;
using State = AssistantRouterState;

using detail::to_result;

// Returns the error to send, or nothing when the request may go on. The handlers therefore treat a
// filled result as the refusal.
std::optional<common::ApiError> refuse_unconfirmed(const MarketConfirmRequest& body) {
  if (body.confirm) return std::nullopt;
  return common::ApiError::BadRequest("'confirm' must be true");
}

asio::awaitable<Result<MarketCatalogStatus>> catalog_status(State state, RouteContext&) {
  co_return to_result(co_await state.service->market_catalog_status());
}

asio::awaitable<Result<MarketRefreshResult>> refresh_catalog(State state, RouteContext&) {
  // Calls that change something, here and below, go through to_the_end with a member pointer and
  // its arguments; the reading calls are awaited directly.
  co_return to_result(co_await state.service->to_the_end(&AssistantService::refresh_market_catalog, true));
}

asio::awaitable<Result<std::vector<MarketEntry>>> catalog_entries(State state, RouteContext& ctx) {
  auto query = common::record::read_query<MarketEntriesQuery>(ctx.request().query);
  // The parser's own error is replaced by a fixed text, so the client does not learn which query
  // field was wrong.
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Bad request."));
  co_return to_result(co_await state.service->market_entries(std::move(query->kind)));
}

asio::awaitable<Result<MarketCatalogStatus>> reset_catalog_state(State state, RouteContext&,
                                                                 MarketConfirmRequest body) {
  // Leaving before the service call means that an unconfirmed reset changes nothing.
  if (auto refused = refuse_unconfirmed(body)) co_return std::unexpected(std::move(*refused));
  co_return to_result(co_await state.service->to_the_end(&AssistantService::reset_market_catalog_state));
}

asio::awaitable<Result<std::vector<MarketInstallRecord>>> list_installs(State state, RouteContext&) {
  co_return to_result(co_await state.service->list_market_installs());
}

// Although it is a POST with a body, this is awaited directly like the reading calls. The body
// only supplies the locale.
asio::awaitable<Result<MarketInspection>> inspect_assistant(State state, RouteContext& ctx,
                                                            InspectMarketAssistantRequest body) {
  std::string id = ctx.param("id");
  co_return to_result(
      co_await state.service->inspect_market_assistant(std::move(id), std::move(body.locale)));
}

// Returns a whole response instead of a typed value because the status depends on the outcome.
asio::awaitable<Result<http::Response>> install_assistant(State state, RouteContext& ctx,
                                                          InstallMarketAssistantRequest body) {
  std::string id = ctx.param("id");
  auto installed = co_await state.service->to_the_end(
      &AssistantService::install_market_assistant_from_catalog, std::move(id), std::move(body));
  // Converts the error by hand, as to_result is not used on this path.
  if (!installed) co_return std::unexpected(installed.error().to_api_error());
  // Only the outcome "installed" answers 201; any other success answers 200. The status has to be
  // worked out before the next line moves the result away.
  const int status = installed->outcome == "installed" ? 201 : 200;
  co_return http::api_reply(api_types::ApiResponse<MarketInstallResult>::ok(std::move(*installed)), status);
}

// Needs no body and no confirmation, and success carries no data.
asio::awaitable<Result<>> uninstall_assistant(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  co_return to_result(
      co_await state.service->to_the_end(&AssistantService::uninstall_market_assistant, std::move(id)));
}

// Keeping a revoked assistant takes both the id from the path and a confirmed body.
asio::awaitable<Result<MarketInstallRecord>> keep_assistant(State state, RouteContext& ctx,
                                                            MarketConfirmRequest body) {
  std::string id = ctx.param("id");
  if (auto refused = refuse_unconfirmed(body)) co_return std::unexpected(std::move(*refused));
  co_return to_result(
      co_await state.service->to_the_end(&AssistantService::keep_revoked_market_assistant, std::move(id)));
}

asio::awaitable<Result<std::vector<MarketConversationHold>>> list_holds(State state, RouteContext&) {
  co_return to_result(co_await state.service->list_market_holds());
}

asio::awaitable<Result<>> acknowledge_hold(State state, RouteContext& ctx, MarketConfirmRequest body) {
  // This route names its parameter conversation_id, unlike the others, which use id.
  std::string id = ctx.param("conversation_id");
  if (auto refused = refuse_unconfirmed(body)) co_return std::unexpected(std::move(*refused));
  co_return to_result(
      co_await state.service->to_the_end(&AssistantService::acknowledge_market_hold, std::move(id)));
}

}  // namespace market_routes_impl

void market_routes(http::StateGroup<AssistantRouterState> group) {
  using namespace market_routes_impl;
  // The names in braces must equal the ones the handlers pass to ctx.param. A parameter renamed in
  // only one of the two places would no longer be found under its name.
  group.body_limit(kMarketBodyLimit)
      .get("/api/market/catalog", catalog_status)
      .post("/api/market/catalog/refresh", refresh_catalog)
      .get("/api/market/catalog/entries", catalog_entries)
      .post("/api/market/catalog/reset-state", reset_catalog_state)
      .get("/api/market/installs", list_installs)
      .post("/api/market/installs/assistant/{id}/inspect", inspect_assistant)
      .post("/api/market/installs/assistant/{id}", install_assistant)
      .del("/api/market/installs/assistant/{id}", uninstall_assistant)
      .post("/api/market/installs/assistant/{id}/keep", keep_assistant)
      .get("/api/market/holds", list_holds)
      .post("/api/market/holds/{conversation_id}/acknowledge", acknowledge_hold);
}

}  // namespace mirbex::assistant
