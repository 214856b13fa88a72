/*
 * Gives route tests a fixture whose requests travel through a real socket, the layers, the service
 * and the repositories. SetUp() opens the repositories on one shared database, and the helpers
 * read and write rows through them without HTTP. serve() then loads the registry, builds the
 * service from the fixture's fields and opens the port that send() uses. Rows and replaced
 * settings therefore come before serve(), and requests after it. TearDown() stops the server while
 * the runtime and the database still exist.
 */
#pragma once
// The agent service routes on a loopback server over a real database file
// (migrated as the server migrates it, secrets sealed with a test key), behind
// the authentication layer in local mode: a request without
// "x-mirbex-client" comes from the trusted desktop caller, one with it from a
// browser, which sees secrets masked.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>

#include "acp_test_support.hpp"
#include "db_fixture.hpp"
#include "mirbex/ai_agent/routes/agent_routes.hpp"
#include "mirbex/ai_agent/routes/remote_agent_routes.hpp"
#include "mirbex/ai_agent/routes/token_usage_routes.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::ai_agent::testing {

using http::testing::Reply;
using http::testing::RequestBuilder;

enum class Caller { Browser, Desktop };

// A fixed key makes runs repeatable. Byte i is i * 11 + 5 cut to eight bits: 5, 16, 27 and so on;
// an index of 23 would give 258, kept as 2.
inline common::DataKey routes_test_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return key;
}

// A body that is not JSON marks the test as failed but does not stop it; the caller goes on with a
// null value.
inline Json json_of(const Reply& reply) {
  auto parsed = common::json::parse(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed ? *parsed : Json();
}

// A JSON object without "error" gives the empty text, so a success reply compares unequal to an
// expected message.
inline std::string error_of(const Reply& reply) { return json_of(reply).value("error", ""); }

class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, and the lines below dereference
    // the database.
    ASSERT_TRUE(store.database.has_value());
    // The tests' own catalogue instead of the seeded built-in agents.
    store.exec("DELETE FROM agent_metadata");
    agents = std::make_shared<db::SqliteAgentMetadataRepository>(*store.database, key);
    providers = std::make_shared<db::SqliteProviderRepository>(*store.database, key);
    usage = std::make_shared<db::SqliteTokenUsageRepository>(*store.database);
    remotes = std::make_shared<db::SqliteRemoteAgentRepository>(*store.database);
    // The registry shares the repository object with the fixture, so both work on the same rows
    // with the same key.
    registry = AgentRegistry::create(rt.executor(), agents);
    http_client = std::make_shared<http::HttpClient>();
  }
  void TearDown() override {
    // The server is null when a test never called serve() or serve() stopped early. Shutdown is
    // awaited on the runtime before the object is released.
    if (server) rt.block_on(server->shutdown());
    server.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the test's thread until the coroutine has finished, so a test reads as plain
    // sequential code.
    return rt.block_on(std::move(work));
  }

  // The three route groups on one server, as the application mounts them.
  void serve() {
    // Loaded before the port opens, so the first request already sees the rows a test has added. A
    // failed ASSERT here leaves serve() but not the calling test, which then goes on with port 0.
    auto hydrated = run(registry->hydrate());
    ASSERT_TRUE(hydrated) << hydrated.error().to_string();
    AgentServiceDeps deps;
    deps.registry = registry;
    deps.repository = agents;
    deps.events = bus;
    deps.providers = providers;
    deps.data_key = key;
    deps.data_dir = store.dir.path;
    deps.http_client = http_client;
    deps.health_settings = health_settings;
    deps.probe = probe;
    // The settings were copied into deps above, so assigning a fixture field after this point does
    // not reach the service.
    service = AgentService::create(std::move(deps));
    auto router = std::make_shared<http::Router>();
    auto authentication = [] { return auth::auth_layer(auth::AuthState{nullptr, nullptr, true}); };
    agent_routes(router->group(AgentRouterState{registry, service}).layer(authentication()));
    remote_agent_routes(router
                            ->group(RemoteAgentRouterState{
                                std::make_shared<RemoteAgentService>(remotes, key, connector, remote_limits)})
                            .layer(authentication()));
    TokenUsageRouterState usage_state{usage, providers, internal_token};
    token_usage_routes(router->group(usage_state).layer(authentication()));
    // This group goes without the authentication layer that the other three get; it is handed the
    // internal token instead.
    token_usage_internal_routes(router->group(usage_state), internal_token);
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // chosen one is read back below.
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }

  Reply send(RequestBuilder request, Caller caller = Caller::Browser) {
    // The header is what makes a request a browser's. Browser is the default, so a test must ask
    // for unmasked values explicitly.
    if (caller == Caller::Browser) request.header("x-mirbex-client", "webui");
    return request.send(port);
  }

  // A catalogue row written as the repository writes it (env sealed).
  db::AgentMetadataRow add_agent(db::UpsertAgentMetadataParams params) {
    // Writes to the repository directly, past the registry, so call it before serve() for the row
    // to be loaded with the catalogue.
    auto written = run(agents->upsert(std::move(params)));
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? *written : db::AgentMetadataRow{};
  }
  std::optional<db::AgentMetadataRow> agent_row(const std::string& id) {
    auto row = run(agents->get(id));
    EXPECT_TRUE(row) << row.error().to_string();
    // An unknown id gives an empty optional without failing the test; a read error gives the same
    // value but is reported above.
    return row ? *row : std::nullopt;
  }
  std::int64_t count(std::string_view table) {
    auto value = store.database->query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(value) << value.error().to_string();
    // The outer value is the query's success and the inner one the row it returned. -1 stands for
    // either being absent, so a failed count cannot pass for an empty table.
    return value && *value ? **value : -1;
  }

  // Declared first and so destroyed last: members go in reverse order, and the server, service and
  // registry below were built on this runtime's executor or depend on such objects.
  common::async::Runtime rt{2};
  TestDatabase store;
  common::DataKey key = routes_test_key();
  std::shared_ptr<db::SqliteAgentMetadataRepository> agents;
  std::shared_ptr<db::SqliteProviderRepository> providers;
  std::shared_ptr<db::SqliteTokenUsageRepository> usage;
  std::shared_ptr<db::SqliteRemoteAgentRepository> remotes;
  std::shared_ptr<AgentRegistry> registry;
  std::shared_ptr<realtime::BroadcastEventBus> bus = std::make_shared<realtime::BroadcastEventBus>();
  std::shared_ptr<http::HttpClient> http_client;
  std::shared_ptr<const std::string> internal_token =
      std::make_shared<const std::string>("internal-token-0123456789abcdef");
  // Replace before serve().
  ProviderHealthSettings health_settings;
  ConnectionProbe probe;
  WebSocketConnector connector;
  RemoteAgentLimits remote_limits;

  std::shared_ptr<AgentService> service;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

}  // namespace mirbex::ai_agent::testing
