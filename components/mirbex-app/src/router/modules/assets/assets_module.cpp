/*
 * Mounts the logo asset routes on an open group, with a default-made state because building it
 * takes nothing from the module context.
 */
#include "router/modules/assets/assets_module.hpp"

#include <utility>

#include "mirbex/assets/routes.hpp"

namespace mirbex::app {

namespace {

assets::AssetRouterState build_assets_state(const ModuleContext&) { return assets::AssetRouterState{}; }

void mount_assets_routes(ModuleRoutes& routes, assets::AssetRouterState state) {
  assets::asset_routes(routes.open_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> assets_module() { return make_module(build_assets_state, mount_assets_routes); }

}  // namespace mirbex::app
