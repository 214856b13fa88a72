/*
 * Builds the services behind the office routes once, hands them to two route groups, and keeps
 * hold of the watch manager so that the module's stop can shut it down. The state lives in the
 * module only from build to mount, while the manager is shared with the routes and stays until the
 * module goes.
 */
#include "router/modules/office/office_module.hpp"

#include <utility>

#include "mirbex/file/path_safety.hpp"
#include "mirbex/office/routes.hpp"
#include "router/modules/file/file_module.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

class OfficeModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    // The daily tool check runs in the module's own task group.
    auto spawn = [tasks = context.task_group()](boost::asio::awaitable<void> task, std::string name) {
      // Without a task group the task is dropped unrun.
      if (tasks) tasks->spawn(std::move(task), std::move(name));
    };
    auto manager = std::make_shared<office::QuarnixWatchManager>(
        std::make_shared<office::DefaultProcessSpawner>(), services.event_bus(), std::move(spawn));
    // The private copies of the documents converted are kept where no route
    // reaches: in the data folder.
    auto conversion =
        std::make_shared<office::ConversionService>(services.data_dir() / "runtime" / "conversions");
    // The manager is copied here and into the proxy service, so previews and their proxy work on
    // the same set of watches.
    state_.emplace(office::OfficeRouterState{
        file::default_allowed_roots(services.work_dir(), services.data_dir(), services.state_dirs()), manager,
        std::make_shared<office::SnapshotService>(services.data_dir()),
        std::make_shared<office::VellOfficeDetector>(services.http_client()), std::move(conversion),
        std::make_shared<office::ProxyService>(manager, services.http_client()),
        conversation_workspaces(services)});
    // Moved only after the state took its copies. This share is what stop uses, since mount gives
    // the state away.
    manager_ = std::move(manager);
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (!state_) return;
    // The first group gets a copy and the second takes the original. In the other order the copy
    // would be made from a state already moved from.
    office::office_routes(routes.protected_group(*state_));
    office::office_proxy_routes(routes.protected_group(std::move(*state_)));
    state_.reset();
  }

  boost::asio::awaitable<void> stop(StopCause /*cause*/) override {
    if (manager_) manager_->shutdown();
    co_return;
  }

 private:
  std::optional<office::OfficeRouterState> state_;
  std::shared_ptr<office::QuarnixWatchManager> manager_;
};

}  // namespace

std::unique_ptr<Module> office_module() { return std::make_unique<OfficeModule>(); }

}  // namespace mirbex::app
