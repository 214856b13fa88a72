/*
 * Assembles the state for opening things on the desktop and for speech-to-text, then mounts both
 * behind authentication. The build also has a side effect: it clears former hand-overs from the
 * allowed roots before any route is mounted. The speech endpoints, stream limits and task group
 * travel in the same state.
 */
#include "router/modules/shell/shell_module.hpp"

#include <utility>

#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/shell/routes.hpp"
#include "mirbex/shell/shell.hpp"
#include "router/modules/file/file_module.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

shell::ShellRouterState build_shell_state(const ModuleContext& context) {
  const auto& services = context.services();
  // Both the speech service and the upstream factory get a copy, so they use the same addresses.
  shell::SttEndpoints endpoints{services.openai_api_url(), services.deepgram_api_url()};
  shell::StreamLimits limits;
  auto opener = std::make_shared<shell::DefaultSystemOpener>();
  // The clean-up reads this list first; only then is it moved into the shell service.
  auto roots = file::default_allowed_roots(services.work_dir(), services.data_dir(), services.state_dirs());
  // The user's application gets the user's own file: what an earlier
  // version linked or copied into the data folder for it goes.
  shell::remove_former_hand_overs(roots);
  shell::ShellRouterState state;
  state.shell = std::make_shared<shell::ShellService>(std::move(opener), std::move(roots),
                                                      conversation_workspaces(services));
  state.stt = std::make_shared<shell::SttService>(services.http_client(), endpoints);
  state.preferences =
      std::make_shared<db::SqliteClientPreferenceRepository>(services.db(), services.data_key());
  // The factory needs only the connect limit; the full set of limits goes into the state below.
  state.upstreams =
      std::make_shared<shell::ProviderUpstreamFactory>(shell::UpstreamContext{endpoints, limits.connect});
  state.tasks = context.task_group();
  state.limits = limits;
  return state;
}

void mount_shell_routes(ModuleRoutes& routes, shell::ShellRouterState state) {
  shell::shell_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> shell_module() { return make_module(build_shell_state, mount_shell_routes); }

}  // namespace mirbex::app
