#pragma once
// The logo assets: GET /api/assets/logos/{*asset_path}, public (no
// authentication; outside the CSRF check by its path, create_router.cpp),
// mounted last.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> assets_module();

}  // namespace mirbex::app
