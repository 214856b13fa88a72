/*
 * Runs the MCP routes for tests on a real loopback server over a database in the test's own
 * folder. SetUp opens the database and builds the services on it, serve() starts a server with
 * those services and records its port, and request() sends to that port, so serve() must come
 * first. The helpers store, row and count go around HTTP to the same database, to prepare or check
 * rows behind the server.
 */
#include "mcp_fixture.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <sstream>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_mcp/http_client_port.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/layers.hpp"

namespace asio = boost::asio;
using namespace mirbex;

namespace mcp_testing {

namespace {

// Gives the same bytes at every call, so both repositories get one key. The bytes run 3, 10, 17
// and so on, and the cast keeps the low eight bits.
common::DataKey test_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

}  // namespace

std::string fixture(const std::string& name) { return std::string(MIRBEX_MCP_TEST_FIXTURES) + "/" + name; }

// A body that is not JSON fails the test but yields an empty Json, so the caller can go on.
Json body_of(const Reply& reply) {
  auto parsed = common::json::parse(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed ? *parsed : Json();
}

void McpTest::SetUp() {
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  // Stops before the result is dereferenced; error() is evaluated only when the check fails.
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.emplace(std::move(*opened));
  repository = std::make_shared<db::SqliteMcpServerRepository>(*db, test_key());
  config = std::make_shared<mcp::McpConfigService>(repository);
  tokens = std::make_shared<db::SqliteOAuthTokenRepository>(*db, test_key());
  oauth = std::make_shared<mcp::McpOAuthService>(tokens, std::make_shared<http::HttpClient>());
  sync = std::make_shared<mcp::McpSyncService>(mcp::default_adapters(repository));
}

void McpTest::TearDown() {
  // The null check covers tests that never called serve().
  if (server) rt.block_on(server->shutdown());
  server.reset();
}

// May be called again, for instance with another limit: the old server is shut down first, and the
// new one shares the same services and data but gets a new port.
void McpTest::serve(std::chrono::milliseconds limit) {
  if (server) rt.block_on(server->shutdown());
  auto port_of_client = engine_mcp::make_http_client_port(std::make_shared<http::HttpClient>());
  mcp::McpRouterState state{
      config, std::make_shared<mcp::connection_test::McpConnectionTestService>(bus, port_of_client, limit),
      oauth, sync};
  auto router = std::make_shared<http::Router>();
  mcp::mcp_routes(
      router->group(std::move(state)).layer(auth::auth_layer(auth::AuthState{nullptr, nullptr, true})));
  router->layer(http::error_envelope_layer());
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
  // read back below.
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

namespace {

// One request on a fresh connection, read to the server's close. Connection
// tests start outside programs, which a loaded machine may take long to run:
// the read waits up to two minutes (the shared test client gives up after 10 s).
Reply patient_request(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, bool browser) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The limit holds for each recv, not for the whole reply.
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  // "Connection: close" makes the end of the stream mark the end of the body.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // This header alone marks a browser; a trusted caller is a request without it.
  if (browser) request += "x-mirbex-client: webui\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed connection
    // into an error instead of a signal that would end the test program.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a child's exit signal
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char chunk[65536];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  // The status is three digits at offset 9, after "HTTP/1.1 ", so at least 12 bytes are needed.
  // Anything shorter gives the default reply.
  if (raw.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are lowered so that lookups need one spelling. Only the first colon splits, so a value
    // may hold more of them.
    reply.headers.emplace_back(common::text::ascii_lower(line.substr(0, colon)),
                               std::string(common::trim_white_space(line.substr(colon + 1))));
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace

Reply McpTest::request(std::string method, std::string target, std::string json_body, Caller caller) {
  return patient_request(port, method, target, json_body, caller == Caller::Browser);
}

// Writes through the repository, so the checks made on requests do not run.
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

// A missing row gives nullopt quietly; a failed query gives it too but also fails the test.
std::optional<db::McpServerRow> McpTest::row(const std::string& id) {
  auto found = run(repository->find_by_id_any(id));
  EXPECT_TRUE(found) << found.error().to_string();
  return found ? *found : std::nullopt;
}

std::int64_t McpTest::count(std::string_view sql) {
  auto value = db->query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(value) << value.error().to_string();
  // The outer value is the query's success and the inner one the scalar; -1 stands for either
  // missing, which no real count equals.
  return value && *value ? **value : -1;
}

}  // namespace mcp_testing
