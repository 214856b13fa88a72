#include "bootstrap/data_layer.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bootstrap/startup_signals.hpp"
#include "config/launch.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/extension/skills/startup_materialize.hpp"
#include "services/data_key.hpp"

namespace mirbex::app {

namespace {

constexpr const char* kDataInitMessage = "failed to initialize application data";
constexpr std::array<std::string_view, 3> kStaleEntries = {"builtin-skills-view", "tmp", "agent-skills"};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

BootstrapError data_error(std::string stage, const std::filesystem::path& path, std::string source) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, std::move(stage), kDataInitMessage)
      .with_field("databasePath", path.string())
      .with_source(std::move(source));
}

// How long a start waits for a store another process holds (its WAL index
// or a write lock): as long as a stop may take, so that a start right after
// a stop (a former server still ending, a backup tool) is not failed by a
// lock that passes. A try under way at the end ends within SQLite's own wait.
constexpr std::chrono::seconds kStartStoreWait{20};
constexpr std::chrono::milliseconds kStartStorePause{250};

// init_database_staged, tried again while its failure may pass (the one
// judgment, DbError::is_transient), until kStartStoreWait has passed since
// the first try or a stop signal came.
std::expected<db::Database, db::DatabaseInitError> open_waiting_for_the_store(
    const std::filesystem::path& path, const db::StartupOptions& options) {
  const auto first = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    auto opened = db::init_database_staged(path, options);
    if (opened || !opened.error().error.is_transient() || startup_signal() != 0 ||
        std::chrono::steady_clock::now() - first >= kStartStoreWait)
      return opened;
    environment_logger()->warn(
        "startup: the database is held by another process, trying again tries={} "
        "elapsed_ms={} error={}",
        tries, elapsed_ms(first), opened.error().to_string());
    std::this_thread::sleep_for(kStartStorePause);
  }
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
  return data_dir / "mirbex-backend.db";
}

void remove_stale_data_dir_entries(const std::filesystem::path& data_dir) {
  for (const auto name : kStaleEntries) {
    const auto path = data_dir / name;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) continue;
    if (status.type() != std::filesystem::file_type::directory) {
      // A link or a file of that name is not ours: it stays.
      builtin_skills_logger()->warn(
          "failed to clean up stale data dir entry path={} error=not a folder; left in place", path.string());
      continue;
    }
    std::filesystem::remove_all(path, ec);
    if (ec)
      builtin_skills_logger()->warn("failed to clean up stale data dir entry path={} error={}", path.string(),
                                    ec.message());
  }
}

namespace {

// The embedded built-in skills written into the data folder, where the
// skills service reads them (with MIRBEX_BUILTIN_SKILLS_PATH it reads that
// folder instead, and nothing is written).
boost::asio::awaitable<std::expected<void, BootstrapError>> write_builtin_skills(
    std::filesystem::path data_dir, std::string app_version, std::chrono::steady_clock::time_point started) {
  if (!env_text("MIRBEX_BUILTIN_SKILLS_PATH")) {
    auto materialized = co_await extension::skills::materialize_if_needed(
        data_dir, extension::skills::builtin_skills_tree(), app_version);
    if (!materialized) {
      co_return std::unexpected(
          BootstrapError(BootstrapErrorKind::DataInitFailed, "data.builtin_skills", kDataInitMessage)
              .with_field("dataDir", data_dir.string())
              .with_source("Failed to materialize builtin skills: " + materialized.error().display()));
    }
    remove_stale_data_dir_entries(data_dir);
  }
  environment_logger()->info("startup: builtin skills materialized elapsed_ms={}", elapsed_ms(started));
  co_return std::expected<void, BootstrapError>();
}

// The legacy copy and the opening of the database, as one job of the
// blocking pool, one after the other: one hand-off instead of two. A new
// data folder's database, written from the fresh image, is made durable
// with the new installation's data key beside it, by one sync of the file
// system (services/data_key.hpp).
boost::asio::awaitable<std::expected<db::Database, BootstrapError>> open_database(
    std::filesystem::path path, std::filesystem::path data_dir, std::optional<std::string> jwt_secret) {
  db::StartupOptions options;
  options.beside_fresh_image = [&data_dir, &jwt_secret]() -> std::expected<void, db::DbError> {
    auto written = write_key_beside_fresh_image(data_dir, jwt_secret);
    if (!written) return std::unexpected(db::DbError::init(std::move(written.error())));
    return {};
  };
  auto copy_and_open = [&path, &options]() -> std::expected<db::Database, BootstrapError> {
    auto copied = db::maybe_copy_legacy_database(path);
    if (!copied) return std::unexpected(data_error("data.legacy_db", path, copied.error().to_string()));
    environment_logger()->info("Initializing database at {}", path.string());
    auto opened = open_waiting_for_the_store(path, options);
    if (!opened)
      return std::unexpected(
          data_error(std::string(opened.error().stage), path, opened.error().error.to_string()));
    return std::move(*opened);
  };
  co_return co_await common::async::run_blocking(copy_and_open);
}

}  // namespace

boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(const AppConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  // The built-in skills and the database are written side by side: in a new
  // data folder both take a few milliseconds, on two blocking threads.
  std::optional<std::expected<void, BootstrapError>> skills;
  std::optional<std::expected<db::Database, BootstrapError>> database;
  auto writing = write_builtin_skills(config.data_dir, config.app_version, started);
  auto opening = open_database(config.database_path(), config.data_dir, config.jwt_secret);
  co_await common::async::together(std::move(writing), skills, std::move(opening), database);
  if (!*skills) co_return std::unexpected(std::move(skills->error()));
  if (!*database) co_return std::unexpected(std::move(database->error()));
  environment_logger()->info("startup: database initialized elapsed_ms={}", elapsed_ms(started));
  co_return std::move(**database);
}

}  // namespace mirbex::app
