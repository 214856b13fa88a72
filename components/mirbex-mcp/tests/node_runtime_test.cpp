// A connection test of "npx" runs on the managed Node.js runtime, and its
// preparation reaches clients as "runtime.statusChanged" events. The runtime
// here is a real Node.js for Linux activated from a bundle (bundled mode),
// and npx runs offline.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "mcp_fixture.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"

using namespace mcp_testing;
namespace fs = std::filesystem;
namespace mr = mirbex::runtime::managed_resources;

namespace {

// Bundled mode from `bundle` for the length of a test.
struct Bundled {
  explicit Bundled(const fs::path& bundle) {
    ::setenv("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.c_str(), 1);
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  }
  ~Bundled() {
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Download);
    ::unsetenv("MIRBEX_BUNDLED_MANAGED_RESOURCES");
  }
};

class ManagedNode : public McpTest {};

TEST_F(ManagedNode, NpxRunsOnTheManagedRuntimeAndItsPreparationIsReported) {
  // A real Node.js for Linux, laid out by set-up.
  const auto bundle = mirbex::common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
  if (!bundle) GTEST_SKIP() << mirbex::common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
  const fs::path servers = MIRBEX_MCP_SERVERS_DIR;
  if (!fs::exists(servers / "node_modules" / ".bin" / "mcp-server-everything"))
    GTEST_SKIP() << "the MCP reference server is not installed: run scripts/setup.sh";
  mirbex::runtime::cache::init(dir.path / "data");
  Bundled bundled(*bundle);
  serve();
  auto events = bus->subscribe();
  const auto stored = store("everything", "stdio", R"({"command":"npx"})");
  const Json transport = {
      {"type", "stdio"},
      {"command", "npx"},
      {"args", {"--offline", "--prefix", servers.string(), "mcp-server-everything", "stdio"}}};
  const Json body = {{"id", stored.id}, {"name", "everything"}, {"transport", transport}};
  const auto reply = request("POST", "/api/mcp/test-connection", body.dump());
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
  EXPECT_GT(body_of(reply)["data"]["tools"].size(), 3u);
  EXPECT_EQ(row(stored.id)->last_test_status, "connected");

  // Without "runtime_scope_id" the server's id is the scope.
  std::vector<Json> seen;
  while (auto event = events.try_recv()) {
    ASSERT_TRUE(event->has_value());
    EXPECT_EQ((*event)->name, "runtime.statusChanged");
    seen.push_back((*event)->data);
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& data : seen) {
    EXPECT_EQ(data["resource"], "node");
    EXPECT_FALSE(data.contains("resource_id"));
    EXPECT_EQ(data["scope"], Json({{"kind", "mcp"}, {"id", stored.id}}));
  }
  EXPECT_EQ(seen.back()["phase"], "ready");

  // The cached runtime is validated again, not activated: its reports name
  // the scope given, which wins over the id.
  const Json again = {
      {"id", stored.id}, {"name", "everything"}, {"transport", transport}, {"runtime_scope_id", "scope-2"}};
  EXPECT_EQ(request("POST", "/api/mcp/test-connection", again.dump()).status, 200);
  while (auto event = events.try_recv()) {
    ASSERT_TRUE(event->has_value());
    const Json& data = (*event)->data;
    EXPECT_EQ(data["scope"], Json({{"kind", "mcp"}, {"id", "scope-2"}}));
    EXPECT_NE(data["phase"], "extracting");
    EXPECT_NE(data["phase"], "downloading");
  }
}

}  // namespace
