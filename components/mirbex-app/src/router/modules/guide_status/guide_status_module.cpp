#include "router/modules/guide_status/guide_status_module.hpp"

#include <optional>
#include <utility>

#include "mirbex/team/guide/server.hpp"
#include "services/app_services.hpp"
#include "services/health.hpp"

namespace mirbex::app {

namespace {

// The guide server's connection settings; none when it did not start.
using GuideStatusState = std::optional<api_types::team_mcp::GuideMcpConfig>;

GuideStatusState build_guide_status_state(const ModuleContext& context) {
  return context.services().guide_mcp();
}

// The guide server, built before every line, waits for the services its
// tools call from the team line.
std::expected<void, RouterBuildError> ask_guide_services(const ModuleContext& context) {
  return context.later("team", context.services().guide_services());
}

void mount_guide_status_routes(ModuleRoutes& routes, GuideStatusState state) {
  routes.protected_group(std::move(state)).get("/api/system/guide-mcp", guide_mcp_status);
}

}  // namespace

std::unique_ptr<Module> guide_status_module() {
  return make_module(build_guide_status_state, mount_guide_status_routes, {}, ask_guide_services);
}

}  // namespace mirbex::app
