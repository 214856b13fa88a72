#pragma once
// The logo route, public (no authentication, outside the CSRF check):
//
//   GET /api/assets/logos/{*asset_path}
//       200 the file, Content-Type, Cache-Control "public, max-age=31536000,
//           immutable" and ETag, in this order;
//       304 without body or Content-Type when the first If-None-Match names
//           the ETag (or is "*");
//       403 "Forbidden." for a path that leaves the logos folder;
//       404 "Logo asset not found".

#include <string_view>

#include "mirbex/assets/state.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::assets {

inline constexpr std::string_view kLogoCacheControl = "public, max-age=31536000, immutable";

void asset_routes(http::StateGroup<AssetRouterState> group);

}  // namespace mirbex::assets
