// The file module's background work: the watchers' loops run in the module's
// own task group, end with the module's stop, and leave nothing that touches
// the runtime once it is gone.

#include "router/modules/file/file_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/startup.hpp"
#include "router/create_router.hpp"
#include "services/app_services.hpp"

namespace file_module_test {

namespace asio = boost::asio;
using namespace mirbex;
using namespace mirbex::app;

// The real file module, with the task group its build was handed kept for
// the test.
std::shared_ptr<common::async::TaskGroup>* seen_group = nullptr;

class RecordingFileModule final : public Module {
 public:
  asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    *seen_group = context.task_group();
    co_return co_await inner_->build(context);
  }
  void mount(ModuleRoutes& routes) override { inner_->mount(routes); }
  asio::awaitable<void> stop(StopCause cause) override { co_await inner_->stop(cause); }

 private:
  std::unique_ptr<Module> inner_ = file_module();
};

std::unique_ptr<Module> recording_file_module() { return std::make_unique<RecordingFileModule>(); }

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(FileModule, WatchLoopsRunInTheModulesGroupAndEndWithItsStop) {
  common::testing::TempDir folder("mirbex-file-module");
  const auto data = std::filesystem::canonical(folder.path) / "data";
  // The work folder beside the data folder: the data folder is never watched.
  const auto work = std::filesystem::canonical(folder.path) / "work";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(work);
  std::shared_ptr<common::async::TaskGroup> group;
  seen_group = &group;
  // Declared before the runtime, so the router (and the watch service in
  // its state) is dropped after the runtime is gone.
  std::shared_ptr<http::Router> router;
  common::async::Runtime rt(2);

  auto db = db::init_database_staged(data / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value());
  AppConfig config;
  config.data_dir = data;
  config.work_dir = work;
  auto services = rt.block_on(AppServices::from_config(config, std::move(*db)));
  ASSERT_TRUE(services.has_value());

  const ModuleLine table[] = {{"file", recording_file_module}};
  auto built = rt.block_on(build_module_states(**services, table));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(group);
  auto stops = built->states.stops;
  router = assemble_route_tree(RouteTreeParts{}, std::move(built->states));

  // An office watch started by a request adds its loop to the same group.
  const auto watched = work / "docs";
  std::filesystem::create_directories(watched);
  http::Request request;
  request.method = http::Method::Post;
  request.method_name = "POST";
  request.target = request.path = "/api/fs/office-watch/start";
  request.headers.add("content-type", "application/json");
  request.body = R"({"workspace":")" + watched.string() + R"("})";
  const auto reply = rt.block_on(router->handle(request));
  EXPECT_EQ(reply.status, 200) << reply.body;

  const auto names = group->running_names();
  EXPECT_EQ(count(names, "file-watch"), 1u);
  EXPECT_EQ(count(names, "office-watch"), 1u);
  const auto container = (*services)->tasks().running_names();
  EXPECT_EQ(count(container, "file-watch") + count(container, "office-watch"), 0u);

  rt.block_on(stops->stop_all(rt.executor(), StopCause::Graceful));
  EXPECT_EQ(group->running(), 0u);
  rt.block_on((*services)->stop());
  seen_group = nullptr;
}

}  // namespace file_module_test
