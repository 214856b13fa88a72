#pragma once
// The assistant service over a real SQLite file (migrated as the server
// migrates it) and a work folder in a temporary folder, with its routes on a
// loopback server when a test asks for them. Built-in assistants come from
// the shipped assets unless a test writes a manifest of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/assistant/routes.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace assistant_testing {

using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

// A folder holding `assistants.json` with `manifest` and the given files.
std::filesystem::path write_asset_folder(const std::filesystem::path& dir, std::string_view manifest,
                                         const std::vector<std::pair<std::string, std::string>>& files = {});

// A minimal manifest record (JSON object text).
std::string builtin_record(std::string_view id, std::string_view extra = "");

// The bytes of a small image of each kind, recognised by its signature.
std::string png_bytes();
std::string jpeg_bytes();
std::string svg_bytes();

class AssistantTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new service over the same database and work folder (a restart), with
  // the shipped built-ins or `registry`.
  void build_service(std::shared_ptr<const mirbex::assistant::BuiltinAssistantRegistry> registry = nullptr,
                     mirbex::assistant::AvatarSources sources = {});
  // build_service and its storage bootstrap, which must succeed.
  void start(std::shared_ptr<const mirbex::assistant::BuiltinAssistantRegistry> registry = nullptr,
             mirbex::assistant::AvatarSources sources = {});
  // The service's routes on a loopback server (behind the error envelope).
  void serve();

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  // A JSON request to the served routes.
  Reply request(std::string method, std::string target, std::string json_body = {});
  // POST /api/assistants; the reply must be 201.
  Reply create_ok(std::string json_body);
  // An enabled provider, so that assistants without an agent type get one.
  void add_provider(bool enabled = true);

  template <class... A>
  void exec(std::string_view sql, const A&... args) const {
    auto done = db->execute(sql, args...);
    ASSERT_TRUE(done) << done.error().to_string() << " in " << sql;
  }
  template <class... A>
  std::int64_t count(std::string_view sql, const A&... args) const {
    auto value = db->query_scalar<std::int64_t>(sql, args...);
    EXPECT_TRUE(value) << value.error().to_string();
    return value && *value ? **value : -1;
  }
  template <class... A>
  std::optional<std::string> text(std::string_view sql, const A&... args) const {
    auto value = db->query_scalar<std::optional<std::string>>(sql, args...);
    EXPECT_TRUE(value) << value.error().to_string();
    return value && *value ? **value : std::nullopt;
  }

  std::filesystem::path work() const { return dir.path / "work"; }
  std::filesystem::path avatars() const { return work() / "assistant-avatars"; }
  std::filesystem::path rules() const { return work() / "assistant-rules"; }

  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-assistant"};
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::assistant::AssistantService> service;
  // The marketplace the service is built with (none: unconfigured).
  std::shared_ptr<mirbex::assistant::MarketRuntime> market_runtime;
  // Changes the repositories of the next build_service (a stand-in in front).
  std::function<void(mirbex::assistant::AssistantServiceDeps&)> adjust_deps;
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
};

// Holds the database's write lock from a connection of its own until
// release() (or its end), so that the server's next write waits for it.
class DatabaseWriteLock {
 public:
  explicit DatabaseWriteLock(const std::filesystem::path& file);
  DatabaseWriteLock(const DatabaseWriteLock&) = delete;
  DatabaseWriteLock& operator=(const DatabaseWriteLock&) = delete;
  ~DatabaseWriteLock() { release(); }

  void release();

 private:
  std::optional<mirbex::db::Database> db_;
  std::promise<void> release_;
  std::thread holder_;
};

// A reply's JSON body (a test failure when it is not JSON).
mirbex::Json body_of(const Reply& reply);

// Writes a file, making its folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace assistant_testing
