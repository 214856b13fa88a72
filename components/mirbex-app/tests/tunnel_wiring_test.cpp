// Remote control's start-up wiring over the real service container: the
// workspaces phones may use and the remote interface handed to the tunnel
// service, once.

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
#include "router/tunnel/adapters.hpp"
#include "router/tunnel/wiring.hpp"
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
  void provide_workspaces() {
    rt.block_on(provide_tunnel_workspaces(tunnel(), services->data_dir(), services->work_dir()));
  }
  std::shared_ptr<TunnelAdapters> provide_remote() {
    return rt.block_on(provide_tunnel_remote(*services, tunnel()));
  }

  common::testing::ScopedEnv env;
  common::testing::TempDir dir{"mirbex-tunnel-wiring"};
  common::async::Runtime rt{2};
  std::shared_ptr<AppServices> services;
};

TEST_F(TunnelWiringTest, WithGuardsTheWholeInterfaceIsHandedOverOnce) {
  build(false);
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::warn);
  provide_workspaces();
  ASSERT_NE(tunnel()->workspaces(), nullptr);
  EXPECT_TRUE(fs::is_directory(services->work_dir() / "conversations"));
  auto adapters = provide_remote();
  ASSERT_NE(adapters, nullptr);
  EXPECT_EQ(adapters->parts().workspaces, tunnel()->workspaces());
  const auto port = tunnel()->leftovers()->port();
  EXPECT_NE(port, nullptr);
  EXPECT_TRUE(log.lines().empty()) << log.text();

  // Handed over again: refused, logged, and the first hand-overs stay.
  const auto list = tunnel()->workspaces();
  provide_workspaces();
  EXPECT_EQ(log.count("the workspaces phones may use were handed to the tunnel twice"), 1) << log.text();
  EXPECT_EQ(tunnel()->workspaces(), list);
  provide_remote();
  EXPECT_EQ(log.count("the remote interface was handed to the tunnel twice, or after its start"), 1)
      << log.text();
  EXPECT_EQ(tunnel()->leftovers()->port(), port);

  // What the tunnel holds: every remote method, none withheld, with the
  // application's approval and leftover ports and its own stores.
  auto parts = tunnel()->take_remote();
  ASSERT_TRUE(parts);
  std::multiset<std::string> names;
  for (const auto& method : parts->methods) names.emplace(method->spec().name);
  std::multiset<std::string> expected;
  for (const auto& spec : mirbex::tunnel::rpc::builtin::remote_specs()) expected.emplace(spec.name);
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(withheld_of(*parts).empty());
  EXPECT_NE(parts->approvals, nullptr);
  EXPECT_EQ(parts->leftover_port, port);
  EXPECT_NE(dynamic_cast<mirbex::tunnel::rpc::SqliteIdempotency*>(parts->hooks.idempotency.get()), nullptr);
  EXPECT_NE(dynamic_cast<mirbex::tunnel::rpc::DbAudit*>(parts->hooks.audit.get()), nullptr);
  rt.block_on(parts->hooks.audit->flush(std::chrono::seconds(5)));
}

TEST_F(TunnelWiringTest, WithoutGuardsTheSecondBatchIsWithheld) {
  build(true);
  common::testing::LogCapture log("mirbex_app::router::tunnel", spdlog::level::warn);
  provide_workspaces();
  EXPECT_EQ(tunnel()->workspaces(), nullptr);
  EXPECT_EQ(log.count("the directories phones may use cannot be guarded; none can be kept"), 1) << log.text();
  EXPECT_EQ(log.count("TUNNEL_WORKSPACES_WITHHELD"), 1) << log.text();
  auto adapters = provide_remote();
  ASSERT_NE(adapters, nullptr);
  EXPECT_EQ(adapters->parts().workspaces, nullptr);
  EXPECT_EQ(rt.block_on(adapters->root_of("any")).error(), remote::PortError::NotFound);
  auto parts = tunnel()->take_remote();
  ASSERT_TRUE(parts);
  EXPECT_EQ(withheld_of(*parts), (std::set<std::string>{"assistant.list", "model.list", "workspace.list",
                                                        "session.create", "file.list", "file.read"}));
  // The session and approval methods are offered, and the leftover port is kept.
  EXPECT_NE(parts->approvals, nullptr);
  EXPECT_NE(tunnel()->leftovers()->port(), nullptr);
  rt.block_on(parts->hooks.audit->flush(std::chrono::seconds(5)));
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
  provide_workspaces();
  EXPECT_EQ(tunnel()->workspaces(), nullptr);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters
