// Remote control's start-up wiring over the real service container: the
// workspaces phones may use and the remote interface that the tunnel service
// starts with.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/rpc/audit_db.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "mirbex/tunnel/service.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/wiring.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::tunnel_adapters {
namespace {

namespace fs = std::filesystem;

const std::string kWiringKey = "tunnel-wiring-key-0123456789-abcdefghijklm";

// The names of the methods handed over that phones are not offered.
std::set<std::string> withheld_of(const mirbex::tunnel::rpc::RemoteParts& parts) {
  std::set<std::string> out;
  for (const auto& method : parts.methods)
    if (dynamic_cast<const remote::Withheld*>(method.get()) != nullptr) out.emplace(method->spec().name);
  return out;
}

// A home folder of its own, a data and a work folder; remote control with a
// management key and no relay address (it never starts).
class TunnelWiringTest : public ::testing::Test {
 protected:
  TunnelWiringTest() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      env.set(name, std::nullopt);
    env.set("HOME", (dir.path / "home").native());
    fs::create_directories(dir.path / "home");
  }
  ~TunnelWiringTest() override {
    if (services) rt.block_on(services->stop());
  }

  // The container; `blocked`: the work folder's "conversations" is a file.
  void build(bool blocked) {
    AppConfig config;
    config.data_dir = dir.path / "data";
    config.work_dir = dir.path / "work";
    config.tunnel_admin_token = AdminToken::create(kWiringKey);
    fs::create_directories(config.data_dir);
    if (blocked) {
      fs::create_directories(config.work_dir);
      std::ofstream(config.work_dir / "conversations") << "not a folder";
    }
    auto db = db::init_database_staged(config.data_dir / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    auto built = rt.block_on(AppServices::from_config(config, *db));
    ASSERT_TRUE(built.has_value()) << built.error();
    services = *built;
  }
  const std::shared_ptr<mirbex::tunnel::TunnelService>& tunnel() const { return services->tunnel(); }
  std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces() {
    return rt.block_on(build_tunnel_workspaces(tunnel(), services->data_dir(), services->work_dir()));
  }
  TunnelRemote remote(std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> list) {
    return rt.block_on(build_tunnel_remote(*services, tunnel(), std::move(list)));
  }

  common::testing::ScopedEnv env;
  common::testing::TempDir dir{"mirbex-tunnel-wiring"};
  common::async::Runtime rt{2};
  std::shared_ptr<AppServices> services;
};

TEST_F(TunnelWiringTest, WithGuardsTheWholeInterfaceIsBuiltAndTheTunnelStartsWithIt) {
  build(false);
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::warn);
  const auto list = workspaces();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(fs::is_directory(services->work_dir() / "conversations"));
  auto built = remote(list);
  ASSERT_NE(built.adapters, nullptr);
  EXPECT_EQ(built.adapters->parts().workspaces, list);
  EXPECT_TRUE(log.lines().empty()) << log.text();

  // What the tunnel starts with: every remote method, none withheld, with
  // the application's approval and leftover ports and its own stores.
  auto& parts = built.parts;
  std::multiset<std::string> names;
  for (const auto& method : parts.methods) names.emplace(method->spec().name);
  std::multiset<std::string> expected;
  for (const auto& spec : mirbex::tunnel::rpc::builtin::remote_specs()) expected.emplace(spec.name);
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(withheld_of(parts).empty());
  EXPECT_NE(parts.approvals, nullptr);
  const auto port = parts.leftover_port;
  EXPECT_NE(port, nullptr);
  EXPECT_NE(dynamic_cast<mirbex::tunnel::rpc::SqliteIdempotency*>(parts.hooks.idempotency.get()), nullptr);
  EXPECT_NE(dynamic_cast<mirbex::tunnel::rpc::DbAudit*>(parts.hooks.audit.get()), nullptr);
  const auto audit = parts.hooks.audit;

  // The tunnel keeps the list and the leftover port even though it never
  // runs here.
  rt.block_on(tunnel()->start({list, std::move(parts)}));
  EXPECT_FALSE(tunnel()->is_running());
  EXPECT_EQ(tunnel()->workspaces(), list);
  EXPECT_EQ(tunnel()->leftovers()->port(), port);
  rt.block_on(audit->flush(std::chrono::seconds(5)));
}

TEST_F(TunnelWiringTest, WithoutGuardsTheSecondBatchIsWithheld) {
  build(true);
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::warn);
  const auto list = workspaces();
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(log.count("the directories phones may use cannot be guarded; none can be kept"), 1) << log.text();
  EXPECT_EQ(log.count("TUNNEL_WORKSPACES_WITHHELD"), 1) << log.text();
  auto built = remote(list);
  ASSERT_NE(built.adapters, nullptr);
  EXPECT_EQ(built.adapters->parts().workspaces, nullptr);
  EXPECT_EQ(rt.block_on(built.adapters->root_of("any")).error(), remote::PortError::NotFound);
  auto& parts = built.parts;
  EXPECT_EQ(withheld_of(parts), (std::set<std::string>{"assistant.list", "model.list", "workspace.list",
                                                       "session.create", "file.list", "file.read"}));
  // The session and approval methods are offered, and the leftover port is kept.
  EXPECT_NE(parts.approvals, nullptr);
  const auto audit = parts.hooks.audit;
  rt.block_on(tunnel()->start({list, std::move(parts)}));
  EXPECT_EQ(tunnel()->workspaces(), nullptr);
  EXPECT_NE(tunnel()->leftovers()->port(), nullptr);
  rt.block_on(audit->flush(std::chrono::seconds(5)));
}

// Without a management key nothing is guarded and no list is handed over.
TEST_F(TunnelWiringTest, WithoutAKeyNoWorkspacesAreHandedOver) {
  AppConfig config;
  config.data_dir = dir.path / "data";
  config.work_dir = dir.path / "work";
  fs::create_directories(config.data_dir);
  auto db = db::init_database_staged(config.data_dir / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value());
  auto built = rt.block_on(AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  services = *built;
  EXPECT_EQ(workspaces(), nullptr);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters
