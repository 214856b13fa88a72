#include "router/modules/tunnel/tunnel_module.hpp"

#include <boost/asio/this_coro.hpp>
#include <expected>
#include <optional>
#include <utility>

#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/service.hpp"
#include "services/app_services.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

// The management routes over the container's tunnel service. The service
// gets its workspaces and its remote interface, and starts, later, while the
// router is assembled (create_router).
class TunnelModule final : public Module {
 public:
  asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    const auto& tunnel = services.tunnel();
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
