/*
 * Runs a real server for tests: the constructor creates it on a private runtime and starts
 * serving, and stop shuts it down on that same runtime. The server object outlives stop, so its
 * configuration can still be read until destruction.
 */
#include "mirbex/app/testing/server.hpp"

#include <stdexcept>
#include <utility>

#include "commands/cmd_server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::app::testing {

// Members are destroyed in reverse order: the server before its runtime, the
// folder last.
struct InProcessServer::State {
  common::testing::TempDir folder{"mirbex-app-server"};
  common::async::Runtime runtime{2};
  std::unique_ptr<AppServer> app;
  std::uint16_t port = 0;
  bool stopped = false;
};

InProcessServer::InProcessServer(const std::function<void(AppConfig&)>& configure)
    : state_(std::make_unique<State>()) {
  AppConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.data_dir = state_->folder.path / "data";
  // Copied before configure runs, so a configure that changes only data_dir leaves work_dir at the
  // original folder.
  config.work_dir = config.data_dir;
  if (configure) configure(config);
  auto created = state_->runtime.block_on(AppServer::create(std::move(config), nullptr));
  // When this throws, the destructor does not run and so no shutdown is attempted; the state still
  // releases the runtime and the folder.
  if (!created) throw std::runtime_error("the server did not start: " + created.error().stderr_line());
  state_->app = std::move(*created);
  // Port 0 lets the system choose, so the real port is known only now.
  state_->port = state_->app->local_endpoint().port();
  state_->app->serve();
}

InProcessServer::~InProcessServer() { stop(); }

std::uint16_t InProcessServer::port() const { return state_->port; }

const std::filesystem::path& InProcessServer::data_dir() const { return state_->app->config().data_dir; }

AppServer& InProcessServer::app() { return *state_->app; }

void InProcessServer::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->runtime.block_on(state_->app->shutdown());
}

}  // namespace mirbex::app::testing
