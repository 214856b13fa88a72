#pragma once
// The MCP server service over a real SQLite file (migrated as the server
// migrates it, secrets sealed with a test key), its routes on a loopback
// server behind the authentication layer in local mode: a request without
// "x-mirbex-client" is a trusted caller, one with it a browser caller.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/mcp/routes.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mcp_testing {

using mirbex::Json;
using mirbex::http::testing::Reply;

enum class Caller { Browser, Trusted };

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  // The routes on a loopback server; `limit` is the connection test's.
  void serve(std::chrono::milliseconds limit = mirbex::mcp::connection_test::kTestLimit);
  Reply request(std::string method, std::string target, std::string json_body = {},
                Caller caller = Caller::Browser);
  // A stored row as the repository writes it (plaintext in, sealed at rest).
  mirbex::db::McpServerRow store(std::string name, std::string type, std::string config,
                                 std::optional<std::string> original_json = std::nullopt,
                                 bool builtin = false);
  // The row as the repository reads it back, deleted ones included.
  std::optional<mirbex::db::McpServerRow> row(const std::string& id);
  std::int64_t count(std::string_view sql);

  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-mcp"};
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::db::SqliteMcpServerRepository> repository;
  std::shared_ptr<mirbex::realtime::BroadcastEventBus> bus =
      std::make_shared<mirbex::realtime::BroadcastEventBus>();
  std::shared_ptr<mirbex::mcp::McpConfigService> config;
  std::shared_ptr<mirbex::db::SqliteOAuthTokenRepository> tokens;
  // The OAuth service and the adapters the routes get (replace before serve()).
  std::shared_ptr<mirbex::mcp::McpOAuthService> oauth;
  std::shared_ptr<mirbex::mcp::McpSyncService> sync;
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
};

// A reply's JSON body (a test failure when it is not JSON).
Json body_of(const Reply& reply);

std::string fixture(const std::string& name);

}  // namespace mcp_testing
