/*
 * Runs the assistant service over a temporary database and lets tests call it directly or through
 * HTTP. SetUp opens the database, start() builds the service and bootstraps its storage, and
 * serve() then puts routes over the current service on a loopback port that request() uses.
 * Building the service again over the same database and work folder acts as a restart. A separate
 * lock class holds a write transaction on its own thread to make other writers wait.
 */
#include "assistant_fixture.hpp"

#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"

namespace asio = boost::asio;
using namespace mirbex;

namespace assistant_testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path write_asset_folder(const std::filesystem::path& dir, std::string_view manifest,
                                         const std::vector<std::pair<std::string, std::string>>& files) {
  write_file(dir / "assistants.json", manifest);
  for (const auto& [path, bytes] : files) write_file(dir / path, bytes);
  return dir;
}

// The extra text is raw JSON members without a leading comma: id "a" with extra "\"b\":1" ends in
// ,"b":1}.
std::string builtin_record(std::string_view id, std::string_view extra) {
  std::string out = R"({"id":")" + std::string(id) + R"(","name":"Name of )" + std::string(id) +
                    R"(","preset_agent_type":"mirbex")";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

std::string png_bytes() { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\x01'); }
std::string jpeg_bytes() { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(32, '\x02'); }
std::string svg_bytes() {
  return R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>)";
}

void AssistantTest::SetUp() {
  auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
  // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs, which is
  // why it checks for a server.
  ASSERT_TRUE(opened) << opened.error().to_string();
  db.emplace(std::move(*opened));
}

void AssistantTest::TearDown() {
  // The shutdown is run to its end while the runtime, service and database are still alive; the
  // members are destroyed only later.
  if (server) rt.block_on(server->shutdown());
  server.reset();
}

void AssistantTest::build_service(std::shared_ptr<const assistant::BuiltinAssistantRegistry> registry,
                                  assistant::AvatarSources sources) {
  if (!registry)
    registry = std::make_shared<const assistant::BuiltinAssistantRegistry>(
        assistant::BuiltinAssistantRegistry::load_embedded());
  auto deps = assistant::AssistantServiceDeps::over_sqlite(*db, std::nullopt, std::move(registry));
  // The hook runs after the default repositories are made and before the service takes them, so a
  // test can replace or wrap one.
  if (adjust_deps) adjust_deps(deps);
  assistant::AssistantServiceOptions options;
  options.executor = rt.executor();
  options.avatar_sources = std::move(sources);
  options.market = market_runtime;
  service = std::make_shared<assistant::AssistantService>(*db, std::move(deps), work(), std::move(options));
}

void AssistantTest::start(std::shared_ptr<const assistant::BuiltinAssistantRegistry> registry,
                          assistant::AvatarSources sources) {
  build_service(std::move(registry), std::move(sources));
  auto done = run(service->bootstrap_assistant_storage());
  ASSERT_TRUE(done) << done.error().to_string();
}

// Call this after the service is built, and again after a rebuild, because the routes are made
// from the service held at this moment. A server that is already running is shut down first.
void AssistantTest::serve() {
  if (server) rt.block_on(server->shutdown());
  auto router = std::make_shared<http::Router>();
  assistant::assistant_package_routes(router->group(assistant::AssistantRouterState{service}));
  assistant::assistant_routes(router->group(assistant::AssistantRouterState{service}));
  router->layer(http::error_envelope_layer());
  // Port 0 lets the system pick a free port, so the real number is read from the bound server
  // below.
  auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

Reply AssistantTest::request(std::string method, std::string target, std::string json_body) {
  RequestBuilder builder(std::move(method), std::move(target));
  // An empty body sends a request with no JSON at all, not an empty document.
  if (!json_body.empty()) builder.json(std::move(json_body));
  return builder.send(port);
}

Reply AssistantTest::create_ok(std::string json_body) {
  auto reply = request("POST", "/api/assistants", std::move(json_body));
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply;
}

// Writes through a repository of its own over the fixture's database, so it needs SetUp but no
// built service.
void AssistantTest::add_provider(bool enabled) {
  db::SqliteProviderRepository providers(*db, std::nullopt);
  db::CreateProviderParams params;
  params.platform = "openai";
  params.name = "p";
  params.base_url = "http://127.0.0.1:1";
  params.api_key_encrypted = "k";
  params.models = "[]";
  params.enabled = enabled;
  params.capabilities = "[]";
  auto created = run(providers.create(std::move(params)));
  ASSERT_TRUE(created) << created.error().to_string();
}

// Returns once the other thread has reported its lock, so a test can start a competing write right
// after construction. The thread is needed because the transaction stays open inside a callback
// that blocks until release().
DatabaseWriteLock::DatabaseWriteLock(const std::filesystem::path& file) {
  auto opened = mirbex::db::Database::open(file);
  if (!opened) throw std::runtime_error(opened.error().to_string());
  db_.emplace(std::move(*opened));
  std::promise<void> locked;
  auto held = locked.get_future();
  holder_ = std::thread([this, locked = std::move(locked)]() mutable {
    auto done =
        db_->with_connection([&](mirbex::db::Connection& c) -> std::expected<int, mirbex::db::DbError> {
          // IMMEDIATE takes SQLite's write lock at once, while a plain BEGIN would wait for the
          // first write. If it fails, the unset promise is destroyed when the thread's function
          // ends, which also wakes the constructor, and the EXPECT below reports the failure.
          if (auto begun = c.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
          locked.set_value();
          release_.get_future().wait();
          if (auto committed = c.execute("COMMIT"); !committed) return std::unexpected(committed.error());
          return 0;
        });
    EXPECT_TRUE(done);
  });
  held.wait();
}

void DatabaseWriteLock::release() {
  // After the first release the thread is no longer joinable, so the destructor's call does
  // nothing. Setting the promise a second time would throw.
  if (!holder_.joinable()) return;
  release_.set_value();
  holder_.join();
}

mirbex::Json body_of(const Reply& reply) {
  auto parsed = mirbex::common::json::parse(reply.body);
  EXPECT_TRUE(parsed) << reply.body;
  // A body that does not parse gives a default Json value after the failure is recorded, so the
  // test can go on.
  return parsed ? *parsed : mirbex::Json();
}

}  // namespace assistant_testing
