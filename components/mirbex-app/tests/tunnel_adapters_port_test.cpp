// The adapters built over the real service container.

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "adapters/tunnel/adapters_build.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::tunnel_adapters {
namespace {

// Opens a staged database in a temporary directory, starts the real service container on it and
// builds the tunnel adapters over the container's own database handle. The checks then follow what
// the adapters carry (user, work directory, key and providers) and what their calls answer on a
// database with no content: an empty page with nothing more to fetch, and no models. Asynchronous
// steps run through block_on on one runtime, so they finish in the order written.
TEST(TunnelAdaptersBuild, OverTheContainer) {
  common::testing::TempDir dir("mirbex-tunnel-adapters");
  auto db = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db.has_value());
  AppConfig config;
  config.data_dir = dir.path;
  common::async::Runtime rt(2);
  auto built = rt.block_on(AppServices::from_config(config, *db));
  ASSERT_TRUE(built.has_value()) << built.error();
  auto services = *built;
  auto repo = std::make_shared<db::SqliteTunnelRepository>(services->db());
  auto adapters = rt.block_on(build_tunnel_adapters(*services, repo, nullptr));
  ASSERT_NE(adapters, nullptr);
  // No web user: the adapters act for the system's default user.
  EXPECT_EQ(adapters->parts().user_id, kFallbackUser);
  EXPECT_EQ(adapters->parts().work_dir, services->work_dir());
  EXPECT_NE(adapters->parts().model_key, nullptr);
  EXPECT_NE(adapters->parts().providers, nullptr);
  auto page = rt.block_on(adapters->list(std::nullopt, 20));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->more);
  auto models = rt.block_on(adapters->listed_models(std::nullopt));
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->models.empty());
  // The adapters go first, while the services they were built over are still running.
  adapters.reset();
  rt.block_on(services->stop());
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters
