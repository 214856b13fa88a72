// One database job from a coroutine, from the call to the caller's resumption
// (the post to the database executor, the borrow, the work, the way back), as
// p50, p99, p99.9 and the slowest per job: a point read and a write
// transaction, each back to back and with an idle gap before every job (as
// the server sees them: the database threads asleep when the job comes).
// Also the session check of an authenticated request (the token's
// verification with its digests).
//
// TMPDIR=/dev/shm takes the disk's sync out of the write figures.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mirbex/auth/jwt.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/db/startup.hpp"
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const bool kQuietDbJobs = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

fs::path make_job_bench_dir() {
  std::string tmpl = (fs::temp_directory_path() / "mirbex-db-job-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void report_latencies(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // The rare slow job (a commit that used to checkpoint the log inside it).
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
}

enum class JobKind { Read, Write };

asio::awaitable<void> run_jobs(const mirbex::db::Database* db, const mirbex::db::IUserRepository* users,
                               JobKind kind, std::chrono::microseconds gap, benchmark::State* state,
                               std::vector<double>* us) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t n = 0;
  auto write = [&n](mirbex::db::Connection& c) -> std::expected<std::int64_t, mirbex::db::DbError> {
    auto put = c.execute("INSERT INTO bench_jobs (id, body) VALUES (?, ?)", n, std::string_view("a row"));
    if (!put) return put;
    return c.execute("DELETE FROM bench_jobs WHERE id = ?", n - 1);
  };
  for (auto _ : *state) {
    if (gap.count() > 0) {
      state->PauseTiming();
      timer.expires_after(gap);
      co_await timer.async_wait(asio::use_awaitable);
      state->ResumeTiming();
    }
    const auto started = Clock::now();
    if (kind == JobKind::Read) {
      auto user = co_await users->find_by_id(std::string(mirbex::db::kSystemUserId));
      if (!user || !*user) state->SkipWithError("system user not found");
    } else {
      ++n;
      auto done = co_await db->transaction(write);
      if (!done) state->SkipWithError(done.error().to_string().c_str());
    }
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
}

void BM_DbJob(benchmark::State& state) {
  const auto kind = static_cast<JobKind>(state.range(0));
  const std::chrono::microseconds gap(state.range(1));
  const fs::path dir = make_job_bench_dir();
  auto db = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
  if (!db) {
    state.SkipWithError(db.error().to_string().c_str());
    return;
  }
  (void)db->execute("CREATE TABLE bench_jobs (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  const mirbex::db::SqliteUserRepository users(*db);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  asio::io_context caller;  // the awaiting side, driven by this thread
  asio::co_spawn(caller, run_jobs(&*db, &users, kind, gap, &state, &us), asio::detached);
  caller.run();
  report_latencies(state, us);
  db->close();
  fs::remove_all(dir);
}
// {kind: 0 read, 1 write transaction} x {gap before each job in us}
BENCHMARK(BM_DbJob)
    ->ArgNames({"write", "gap_us"})
    ->Args({0, 0})
    ->Args({0, 2000})
    ->Args({1, 0})
    ->Args({1, 2000})
    ->Iterations(mirbex::bench::iterations(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SessionTokenVerify(benchmark::State& state) {
  mirbex::auth::JwtService jwt("a-session-secret-of-some-length-for-the-bench");
  auto token = jwt.sign("user-1", "someone");
  if (!token) {
    state.SkipWithError("sign failed");
    return;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto started = Clock::now();
    auto claims = jwt.verify(*token);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (!claims) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(claims);
  }
  report_latencies(state, us);
}
BENCHMARK(BM_SessionTokenVerify)->Iterations(mirbex::bench::iterations(20000))->Unit(benchmark::kMicrosecond);

}  // namespace
