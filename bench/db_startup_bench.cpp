// Database start-up: creating and migrating a fresh file, opening an
// up-to-date one, and for scale a short pooled query on the calling thread
// beside the same kind of point query awaited through a repository (a hop to
// the database executor and back).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/db/startup.hpp"

namespace {
namespace fs = std::filesystem;

// Keep the start-up's info lines out of the measurements.
const bool kQuiet = [] {
  // The level is set while the constant is initialised, so it holds before any benchmark runs. The
  // returned true only gives the constant a value.
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

fs::path make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own. The
  // pointer it returns points into that buffer, and the path copies the text before tmpl is
  // destroyed.
  std::string tmpl = (fs::temp_directory_path() / "mirbex-db-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Every iteration gets a new folder, so each open finds no file and does the whole creation.
// Making and removing the folder are paused out; the open and the close are timed.
void BM_CreateAndMigrateFresh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_temp_dir();
    state.ResumeTiming();
    auto db = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!db) state.SkipWithError(db.error().to_string().c_str());
    db->close();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateAndMigrateFresh)->Unit(benchmark::kMillisecond);

void BM_OpenUpToDate(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  const fs::path path = dir / "mirbex-backend.db";
  {
    // The first open creates and migrates the file and is closed before the loop, so the timed
    // opens find a finished database.
    auto db = mirbex::db::init_database_staged(path);
    if (!db) {
      state.SkipWithError(db.error().to_string().c_str());
      return;
    }
    db->close();
  }
  for (auto _ : state) {
    // Timed together with the open and the close, so the figure covers all three.
    if (auto r = mirbex::db::maybe_copy_legacy_database(path); !r) state.SkipWithError("legacy copy failed");
    auto db = mirbex::db::init_database_staged(path);
    if (!db) state.SkipWithError(db.error().to_string().c_str());
    db->close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond);

void BM_PooledPointQuery(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  auto db = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
  if (!db) {
    state.SkipWithError(db.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto name = db->query_scalar<std::string>("SELECT username FROM users WHERE id = ?",
                                              std::string_view("system_default_user"));
    benchmark::DoNotOptimize(name);
  }
  db->close();
  fs::remove_all(dir);
}
BENCHMARK(BM_PooledPointQuery)->Unit(benchmark::kMicrosecond);

// The iteration loop sits inside the coroutine, so one spawn serves the whole run and the figure
// holds the awaited queries, not a spawn for each.
boost::asio::awaitable<void> find_system_user_each_iteration(const mirbex::db::IUserRepository* users,
                                                             benchmark::State* state) {
  for (auto _ : *state) {
    auto user = co_await users->find_by_id(std::string(mirbex::db::kSystemUserId));
    // Two levels are checked: the outer one is empty when the lookup failed, the inner one when it
    // worked but found no such user.
    if (!user || !*user) state->SkipWithError("system user not found");
    benchmark::DoNotOptimize(user);
  }
}

void BM_RepositoryAwaitedPointQuery(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  auto db = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
  if (!db) {
    state.SkipWithError(db.error().to_string().c_str());
    return;
  }
  const mirbex::db::SqliteUserRepository users(*db);
  boost::asio::io_context caller;  // the awaiting side, driven by this thread
  // co_spawn only queues the coroutine; it starts in run(), which returns once the coroutine has
  // ended. That order lets it hold plain pointers to the locals here, and the database is closed
  // only afterwards.
  boost::asio::co_spawn(caller, find_system_user_each_iteration(&users, &state), boost::asio::detached);
  caller.run();
  db->close();
  fs::remove_all(dir);
}
BENCHMARK(BM_RepositoryAwaitedPointQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
