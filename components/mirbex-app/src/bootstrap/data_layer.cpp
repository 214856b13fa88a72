#include "bootstrap/data_layer.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::app {

namespace {

constexpr const char* kDataInitMessage = "failed to initialize application data";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

BootstrapError data_error(std::string stage, const std::filesystem::path& path, std::string source) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, std::move(stage), kDataInitMessage)
      .with_field("databasePath", path.string())
      .with_source(std::move(source));
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
  return data_dir / "mirbex-backend.db";
}

boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(
    const std::filesystem::path& data_dir) {
  const auto started = std::chrono::steady_clock::now();
  const auto path = database_path(data_dir);

  auto copy_legacy = [&path] { return db::maybe_copy_legacy_database(path); };
  auto copied = co_await common::async::run_blocking(copy_legacy);
  if (!copied) co_return std::unexpected(data_error("data.legacy_db", path, copied.error().to_string()));

  logger()->info("Initializing database at {}", path.string());
  auto open = [&path] { return db::init_database_staged(path); };
  auto database = co_await common::async::run_blocking(open);
  if (!database) {
    co_return std::unexpected(
        data_error(std::string(database.error().stage), path, database.error().error.to_string()));
  }
  logger()->info("startup: database initialized elapsed_ms={}", elapsed_ms(started));
  co_return std::move(*database);
}

}  // namespace mirbex::app
