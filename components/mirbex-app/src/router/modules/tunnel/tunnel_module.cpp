#include "router/modules/tunnel/tunnel_module.hpp"

#include <boost/asio/this_coro.hpp>
#include <expected>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/service.hpp"
#include "router/state.hpp"
#include "adapters/tunnel/wiring.hpp"
#include "services/app_services.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

// Remote control: the workspaces phones may use and the remote interface
// over the adapters are built, the conversation events subscribed, and the
// container's tunnel service started with them; the pump to the phones runs
// in the module's group, only when the tunnel does. Then the management
// routes over the service.
class TunnelModule final : public Module {
 public:
  asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    const auto& tunnel = services.tunnel();
    auto workspaces =
        co_await tunnel_adapters::build_tunnel_workspaces(tunnel, services.data_dir(), services.work_dir());
    auto remote = co_await tunnel_adapters::build_tunnel_remote(services, tunnel, workspaces);
    auto subscribed = tunnel_adapters::subscribe_conversation_events(std::move(remote.adapters));
    // Named first: GCC 12 destroys a braced temporary of a co_await twice.
    tunnel::TunnelStart with{std::move(workspaces), std::move(remote.parts)};
    co_await tunnel->start(std::move(with));
    if (tunnel->is_running()) {
      tunnel_adapters::forward_conversation_events(std::move(subscribed), tunnel, context.tasks());
      routes_logger()->info("startup: remote control service started elapsed_ms={}",
                            elapsed_ms_since(context.build_start()));
    } else {
      routes_logger()->debug("startup: remote control is not configured, or not usable; not started");
    }
    tunnel::TunnelRouterState state;
    state.service = tunnel;
    state.admin_token = tunnel->admin_token();
    state.workspaces = tunnel->workspace_cell();
    state.writes = tunnel->writes();
    state.executor = co_await asio::this_coro::executor;
    state.leftovers = tunnel->leftovers();
    state_.emplace(std::move(state));
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    tunnel::tunnel_routes(routes.open_group(*state_), *state_);
    state_.reset();
  }

 private:
  std::optional<tunnel::TunnelRouterState> state_;
};

}  // namespace

std::unique_ptr<Module> tunnel_module() { return std::make_unique<TunnelModule>(); }

}  // namespace mirbex::app
