#include "mcp_fixture.hpp"

#include <boost/asio/ip/address.hpp>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace asio = boost::asio;
using namespace mirbex;

namespace mcp_testing {

namespace {

common::DataKey test_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

}  // namespace

std::string fixture(const std::string& name) { return std::string(MIRBEX_MCP_TEST_FIXTURES) + "/" + name; }

Json body_of(const Reply& reply) {
  auto parsed = common::json::parse(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed ? *parsed : Json();
}

void McpTest::SetUp() {
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.emplace(std::move(*opened));
  repository = std::make_shared<db::SqliteMcpServerRepository>(*db, test_key());
  config = std::make_shared<mcp::McpConfigService>(repository);
}

void McpTest::TearDown() {
  if (server) rt.block_on(server->shutdown());
  server.reset();
}

void McpTest::serve(std::chrono::milliseconds limit) {
  if (server) rt.block_on(server->shutdown());
  auto port_of_client = engine_mcp::make_http_client_port(std::make_shared<http::HttpClient>());
  mcp::McpRouterState state{
      config, std::make_shared<mcp::connection_test::McpConnectionTestService>(bus, port_of_client, limit)};
  auto router = std::make_shared<http::Router>();
  mcp::mcp_routes(
      router->group(std::move(state)).layer(auth::auth_layer(auth::AuthState{nullptr, nullptr, true})));
  router->layer(http::error_envelope_layer());
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

Reply McpTest::request(std::string method, std::string target, std::string json_body, Caller caller) {
  http::testing::RequestBuilder builder(std::move(method), std::move(target));
  if (!json_body.empty()) builder.json(std::move(json_body));
  if (caller == Caller::Browser) builder.header("x-mirbex-client", "webui");
  return builder.send(port);
}

db::McpServerRow McpTest::store(std::string name, std::string type, std::string config_text,
                                std::optional<std::string> original_json, bool builtin) {
  db::CreateMcpServerParams params;
  params.name = std::move(name);
  params.transport_type = std::move(type);
  params.transport_config = std::move(config_text);
  params.original_json = std::move(original_json);
  params.builtin = builtin;
  auto created = run(repository->create(std::move(params)));
  EXPECT_TRUE(created) << created.error().to_string();
  return created ? *created : db::McpServerRow{};
}

std::optional<db::McpServerRow> McpTest::row(const std::string& id) {
  auto found = run(repository->find_by_id_any(id));
  EXPECT_TRUE(found) << found.error().to_string();
  return found ? *found : std::nullopt;
}

std::int64_t McpTest::count(std::string_view sql) {
  auto value = db->query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(value) << value.error().to_string();
  return value && *value ? **value : -1;
}

}  // namespace mcp_testing
