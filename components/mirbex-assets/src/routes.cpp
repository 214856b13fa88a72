/*
 * Answers a logo request from the bytes the service holds in memory. The wildcard part of the URL
 * goes to get_logo, whose errors become the HTTP error reply. A logo that is found gives a
 * bodyless 304 or a 200 with its bytes, depending on the If-None-Match header.
 */
#include "mirbex/assets/routes.hpp"

#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::assets {

namespace routes {

asio::awaitable<http::Result<http::Response>> get_logo_asset(AssetRouterState state,
                                                             http::RouteContext& ctx) {
  auto logo = state.service->get_logo(ctx.param("asset_path"));
  if (!logo) co_return std::unexpected(logo.error().to_api_error());
  // Comes after the lookup, so an unknown or forbidden path gets its error even when the header is
  // "*".
  if (AssetService::etag_matches(ctx.request().headers.get("if-none-match"), logo->etag)) {
    auto reply = http::Response::empty(304);
    reply.headers.add("Cache-Control", std::string(kLogoCacheControl));
    reply.headers.add("ETag", std::move(logo->etag));
    co_return reply;
  }
  http::Response reply;
  reply.status = 200;
  reply.headers.add("Content-Type", std::move(logo->content_type));
  reply.headers.add("Cache-Control", std::string(kLogoCacheControl));
  reply.headers.add("ETag", std::move(logo->etag));
  reply.body = std::move(logo->bytes);
  co_return reply;
}

}  // namespace routes

void asset_routes(http::StateGroup<AssetRouterState> group) {
  group.get("/api/assets/logos/{*asset_path}", routes::get_logo_asset);
}

}  // namespace mirbex::assets
