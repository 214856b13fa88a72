// The agent layer's hot paths: the engine output sink under a stream of
// one-character deltas (events per second, allocations per event, nothing
// lost for a receiver that keeps up), and the ACP session sync's writes
// under a steady stream of usage updates on a real database file; the agent
// catalogue's list of 100 agents, alone and while another thread refreshes
// their availability.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/backend_output_sink.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/startup.hpp"
#include "smoke.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;

constexpr int kDeltas = 20'000;

void BM_OutputSinkDeltas(benchmark::State& state) {
  std::uint64_t allocated = 0;
  std::uint64_t received = 0;
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    AgentRuntime runtime("c", "/w", kEngineEventCapacity);
    BackendOutputSink sink(runtime);
    auto rx = runtime.subscribe();
    std::atomic<bool> done{false};
    std::uint64_t got = 0;
    std::uint64_t lost = 0;
    std::thread reader([&] {
      for (;;) {
        if (auto next = rx.try_recv()) {
          if (next->has_value()) {
            ++got;
          } else {
            lost += next->error().skipped;
          }
          continue;
        }
        if (done.load(std::memory_order_acquire) && got + lost == kDeltas) break;
        std::this_thread::yield();
      }
    });
    // The writer keeps within the capacity of the receiver's reach, as a
    // receiver that keeps up does: it waits while 64 events are unread.
    const auto before = allocations.load(std::memory_order_relaxed);
    for (int i = 0; i < kDeltas; ++i) {
      sink.emit_text_delta("x", "m");
      while (static_cast<std::uint64_t>(i + 1) - got - lost > 64) std::this_thread::yield();
    }
    allocated += allocations.load(std::memory_order_relaxed) - before;
    done.store(true, std::memory_order_release);
    reader.join();
    received += got;
    lagged += lost;
  }
  const double events = static_cast<double>(state.iterations()) * kDeltas;
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["allocs_per_event"] = static_cast<double>(allocated) / events;
  state.counters["lost"] = static_cast<double>(lagged);
  state.counters["received"] = static_cast<double>(received) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OutputSinkDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

// Usage updates every 100 ms for `seconds`: how many runtime-state writes
// reach the database (quiet period 500 ms, hold-back bound 5 s).
void BM_SessionSyncUnderUsageUpdates(benchmark::State& state) {
  const auto seconds = state.range(0);
  common::testing::TempDir dir;
  auto db = db::init_database_staged(dir.path / "bench.db");
  if (!db) {
    state.SkipWithError("database");
    return;
  }
  (void)db->with_connection([](db::Connection& c) {
    return c.execute_script(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u', 'u', '', 1, 1);"
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
        "VALUES ('c', 'u', 'n', 'acp', '{}', 'pending', 1, 1);"
        "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id) "
        "VALUES ('c', 'claude', 'builtin', 'a')");
  });
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<db::SqliteAcpSessionRepository>(*db);
  std::uint64_t writes_total = 0;
  for (auto _ : state) {
    auto sync = AcpSessionSyncService::create(runtime.executor(), repo);
    auto [tx, rx] = SessionEventChannel::make(64);
    runtime.block_on(sync->attach("c", std::move(rx)));
    const auto count = [&] {
      auto n = db->query_scalar<std::int64_t>(
          "SELECT last_active_at FROM acp_session WHERE conversation_id = 'c'");
      return n && *n ? **n : 0;
    };
    std::int64_t last_seen = count();
    std::uint64_t writes = 0;
    for (int i = 0; i < seconds * 10; ++i) {
      runtime.block_on(tx.send(session_event::ContextUsageChanged{fmt::format(R"({{"used":{}}})", i)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const auto now = count(); now != last_seen) {
        ++writes;
        last_seen = now;
      }
    }
    runtime.block_on(sync->shutdown());
    writes_total += writes + 1;
  }
  state.counters["writes_per_run"] =
      static_cast<double>(writes_total) / static_cast<double>(state.iterations());
  state.counters["updates_per_run"] = static_cast<double>(seconds * 10);
}
// Two seconds in the smoke run.
BENCHMARK(BM_SessionSyncUnderUsageUpdates)
    ->Arg(mirbex::bench::measured_or_smoke(60, 2))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 100 agents on a real database file, half of whose commands are installed
// in a folder that is the whole search path. Range 0: list_all alone; range
// 1: list_all while another thread runs refresh_availability back to back
// (each refresh probes all 100 under the write lock).
void BM_CatalogueListDuringRefresh(benchmark::State& state) {
  const bool refreshing = state.range(0) != 0;
  common::testing::TempDir dir;
  const auto bin = dir.path / "bin";
  std::filesystem::create_directories(bin);
  ::setenv("PATH", bin.c_str(), 1);  // before the runtime's threads start
  auto db = db::init_database_staged(dir.path / "bench.db");
  if (!db) {
    state.SkipWithError("database");
    return;
  }
  std::string sql = "DELETE FROM agent_metadata;";
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      const auto tool = bin / fmt::format("tool{}", i);
      std::ofstream(tool) << "#!/bin/sh\n";
      ::chmod(tool.c_str(), 0755);
    }
    sql += fmt::format(
        "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, behavior_policy, "
        "agent_capabilities, available_commands, sort_order, created_at, updated_at) VALUES ('a{0}', 'Agent "
        "{0}', 'acp', 'custom', 'tool{0}', '[\"--acp\",\"--verbose\"]', '{{\"supports_team\":true}}', "
        "'{{\"loadSession\":true,\"mcp\":{{}}}}', '[{{\"name\":\"init\"}},{{\"name\":\"review\"}}]', {1}, 1, "
        "1);",
        i, i % 7);
  }
  (void)db->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
  common::async::Runtime runtime(2);
  auto repo = std::make_shared<db::SqliteAgentMetadataRepository>(*db, std::nullopt);
  auto registry = AgentRegistry::create(runtime.executor(), repo);
  if (!runtime.block_on(registry->hydrate())) {
    state.SkipWithError("hydrate");
    return;
  }
  // The probe lines are debug, the summaries info: silence them here.
  if (auto log = spdlog::get("mirbex_ai_agent::registry")) log->set_level(spdlog::level::warn);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refreshes{0};
  std::thread refresher;
  if (refreshing) {
    refresher = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        registry->refresh_availability();
        refreshes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto all = runtime.block_on(registry->list_all());
    listed += all.size();
    benchmark::DoNotOptimize(all);
  }
  stop.store(true);
  if (refresher.joinable()) refresher.join();
  state.counters["lists_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["agents_per_list"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
  state.counters["refreshes"] = static_cast<double>(refreshes.load());
}
BENCHMARK(BM_CatalogueListDuringRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
