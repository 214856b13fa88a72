#include "router/modules/tunnel/tunnel_module.hpp"

#include <boost/asio/this_coro.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "services/app_services.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::app {

namespace {

// The guards of the workspaces phones may use, from the user's home folder,
// the data folder and the temporary-workspaces root (the folder
// "conversations" of the work folder, made when missing). Blocking.
std::expected<tunnel::WorkspaceGuards, std::error_code> build_workspace_guards(const fs::path& data_dir,
                                                                               const fs::path& work_dir) {
  const auto home = common::user_dirs::home();
  if (!home) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path conversations = work_dir / "conversations";
  std::error_code ec;
  fs::create_directories(conversations, ec);
  if (ec) return std::unexpected(ec);
  auto temp_root = tunnel::resolve_dir(conversations);
  if (!temp_root) return std::unexpected(temp_root.error());
  return tunnel::WorkspaceGuards::make(*home, data_dir, std::move(*temp_root), tunnel::app_data_of(*home));
}

// Hands the tunnel its allow-list; without guards none is handed over, and
// the workspace routes answer "unavailable".
asio::awaitable<void> provide_tunnel_workspaces(std::shared_ptr<TunnelService> tunnel, fs::path data_dir,
                                                fs::path work_dir) {
  auto build = [data_dir = std::move(data_dir), work_dir = std::move(work_dir)] {
    return build_workspace_guards(data_dir, work_dir);
  };
  std::expected<std::expected<tunnel::WorkspaceGuards, std::error_code>, tunnel::TunnelError> built =
      std::unexpected(tunnel::TunnelError::no_answer());
  built = co_await tunnel::blocking(std::move(build));
  if (!built) {
    tunnel_logger()->warn(
        "the directories phones may use cannot be guarded; none can be kept code=TUNNEL_WORKSPACES_WITHHELD");
    co_return;
  }
  if (!*built) {
    tunnel_logger()->warn(
        "the directories phones may use cannot be guarded; none can be kept code=TUNNEL_WORKSPACES_WITHHELD "
        "kind={}",
        built->error().message());
    co_return;
  }
  if (!tunnel->provide_workspaces(tunnel->repo(), std::move(**built)))
    tunnel_logger()->error("the workspaces phones may use were handed to the tunnel twice");
}

class TunnelModule final : public Module {
 public:
  asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    const auto& tunnel = services.tunnel();
    if (tunnel->admin_token())
      co_await provide_tunnel_workspaces(tunnel, services.data_dir(), services.work_dir());
    co_await tunnel->start();
    if (!tunnel->is_running())
      tunnel_logger()->debug("startup: remote control is not configured, or not usable; not started");
    tunnel::TunnelRouterState state;
    state.service = tunnel;
    state.admin_token = tunnel->admin_token();
    state.workspaces = tunnel->workspace_cell();
    state.writes = tunnel->writes();
    state.executor = co_await asio::this_coro::executor;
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
