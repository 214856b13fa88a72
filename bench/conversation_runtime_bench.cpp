// The conversation runtime's hot paths. Live-text appends and event bus
// publishes with 1, 16 and 64 streaming conversations and no subscriber, one
// reading subscriber, or one stalled subscriber (appends per second and the
// p99 of one call); turn claim and release across 1,000 conversations;
// approval registration while 10,000 conversations hold approvals; start-up
// recovery of 100,000 stale rows, with its info lines left unformatted and
// formatted as a server logging at info level does. Compare figures within
// one run.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
using conversation::ConversationRuntimeStateService;
namespace fs = std::filesystem;

// Log lines go to a sink that drops them: the level decides whether they
// are formatted at all.
const bool kQuietLogs = [] {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

enum class Subscriber { None, Reading, Stalled };

// A subscriber of the bus for the benchmark's life: none, one that reads
// everything on a thread of its own, or one that never reads.
class BusSubscriber {
 public:
  BusSubscriber(const conversation::ConversationEvents& events, Subscriber kind) {
    if (kind == Subscriber::None) return;
    rx_.emplace(events.subscribe());
    if (kind == Subscriber::Reading) {
      reader_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
          while (auto next = rx_->try_recv()) benchmark::DoNotOptimize(next);
          std::this_thread::yield();
        }
      });
    }
  }
  ~BusSubscriber() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::optional<conversation::ConversationEvents::Receiver> rx_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

void report_p99(benchmark::State& state, std::vector<std::int64_t>& samples) {
  if (samples.empty()) return;
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 99 / 100);
  std::nth_element(samples.begin(), at, samples.end());
  state.counters["p99_ns"] = static_cast<double>(*at);
}

std::vector<std::string> conversation_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("c" + std::to_string(i));
  return ids;
}

// One live-text append (with its delta event) per iteration, round robin
// over the streams.
void BM_LiveTextAppend(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const auto kind = static_cast<Subscriber>(state.range(1));
  auto runtime = ConversationRuntimeStateService::create();
  BusSubscriber subscriber(runtime->events(), kind);
  const auto ids = conversation_ids(streams);
  for (const auto& id : ids) runtime->live_text().open(id, "m-" + id, 1, [] {});
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = ids[i++ % ids.size()];
    const auto start = std::chrono::steady_clock::now();
    runtime->live_text().append(id, "m-" + id, "a few words of text ");
    if (samples.size() < samples.capacity()) {
      samples.push_back((std::chrono::steady_clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  report_p99(state, samples);
}
BENCHMARK(BM_LiveTextAppend)
    ->ArgsProduct({{1, 16, 64},
                   {static_cast<int>(Subscriber::None), static_cast<int>(Subscriber::Reading),
                    static_cast<int>(Subscriber::Stalled)}})
    ->ArgNames({"streams", "subscriber"});

// One publish of a delta event per iteration, round robin over the streams.
void BM_BusPublish(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const auto kind = static_cast<Subscriber>(state.range(1));
  auto runtime = ConversationRuntimeStateService::create();
  BusSubscriber subscriber(runtime->events(), kind);
  const auto ids = conversation_ids(streams);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = ids[i % ids.size()];
    const auto start = std::chrono::steady_clock::now();
    runtime->events().publish(id, conversation::event::LiveTextDelta{"m", "a few words of text ", i++});
    if (samples.size() < samples.capacity()) {
      samples.push_back((std::chrono::steady_clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  report_p99(state, samples);
}
BENCHMARK(BM_BusPublish)
    ->ArgsProduct({{1, 16, 64},
                   {static_cast<int>(Subscriber::None), static_cast<int>(Subscriber::Reading),
                    static_cast<int>(Subscriber::Stalled)}})
    ->ArgNames({"streams", "subscriber"});

// Claim and release of one turn, round robin over 1,000 conversations, with
// 999 of them claimed by other turns.
void BM_ClaimAndRelease(benchmark::State& state) {
  auto runtime = ConversationRuntimeStateService::create();
  const auto ids = conversation_ids(1000);
  std::vector<conversation::TurnClaim> held;
  for (std::size_t k = 1; k < ids.size(); ++k)
    held.push_back(std::move(*runtime->try_claim_turn(ids[k], "held")));
  std::size_t i = 0;
  for (auto _ : state) {
    auto claim = runtime->try_claim_turn(ids[0], "turn");
    benchmark::DoNotOptimize(claim->release_report());
    benchmark::DoNotOptimize(runtime->try_claim_turn(ids[1 + i++ % 999], "other"));  // refused: held
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimAndRelease);

// Registration and take of one approval while 10,000 conversations each hold
// one pending approval (every registration sweeps all conversations).
void BM_ApprovalRegistration(benchmark::State& state) {
  conversation::ApprovalRegistry registry;
  conversation::PendingTool tool;
  tool.title = "tool";
  tool.kind = "other";
  tool.created_at = 1'000;
  for (int k = 0; k < 10'000; ++k) {
    tool.conversation_id = "c" + std::to_string(k);
    tool.key = tool.call_id = tool.id = "held";
    registry.register_replacing(tool, false);
  }
  tool.conversation_id = "c0";
  const conversation::ToolResolution answer{conversation::DecidedBy::desktop(), 2'000, std::nullopt, false,
                                            conversation::ToolOutcome::Allowed};
  std::size_t i = 0;
  for (auto _ : state) {
    tool.key = tool.call_id = tool.id = "k" + std::to_string(i++);
    benchmark::DoNotOptimize(registry.register_replacing(tool, false));
    benchmark::DoNotOptimize(registry.take("c0", tool.key, answer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApprovalRegistration);

// Start-up recovery of 100,000 stale text rows (10,000 in the smoke run) of
// 1,000 conversations that all had a running turn; with range(0) = 1 the info
// line of every closed row is formatted (into a sink that drops it).
void BM_StartupRecovery(benchmark::State& state) {
  const bool logged = state.range(0) != 0;
  const int rows = mirbex::bench::measured_or_smoke(100'000, 10'000);
  std::string tmpl = (fs::temp_directory_path() / "mirbex-recovery-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  auto opened = db::init_database_staged(dir / "mirbex-backend.db");
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  db::Database database = std::move(*opened);
  auto stale = [rows](db::Connection& c) -> std::expected<void, db::DbError> {
    return c.execute_script(
        "DELETE FROM messages; DELETE FROM conversations;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO conversations (id, user_id, name, type, extra, status, running_turn_id, created_at, "
        "updated_at) SELECT printf('c%04d', i), 'system_default_user', 'c', 'acp', '{}', 'running', "
        "'turn_' || i, i, i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") "
        "INSERT INTO messages (id, conversation_id, type, content, position, status, hidden, created_at) "
        "SELECT printf('m%06d', i), printf('c%04d', 1 + i % 1000), 'text', "
        "CASE WHEN i % 2 = 0 THEN '{\"content\":\"partial answer\"}' ELSE '{\"content\":\"\"}' END, "
        "'left', 'work', 0, i FROM n;");
  };
  common::async::Runtime rt(1);
  auto bus = std::make_shared<realtime::BroadcastEventBus>();
  const conversation::ConversationService service(conversation::ConversationServiceDeps{
      .work_dir = dir.string(),
      .broadcaster = bus,
      .conversation_repo = std::make_shared<db::SqliteConversationRepository>(database),
      .agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(database, std::nullopt),
      .acp_session_repo = std::make_shared<db::SqliteAcpSessionRepository>(database)});
  for (auto _ : state) {
    state.PauseTiming();
    if (auto done = database.with_transaction(stale); !done) {
      state.SkipWithError(done.error().to_string().c_str());
      break;
    }
    if (logged) spdlog::set_level(spdlog::level::info);
    state.ResumeTiming();
    rt.block_on(service.recover_stale_runtime_state_on_startup());
    state.PauseTiming();
    spdlog::set_level(spdlog::level::warn);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  database.close();
  fs::remove_all(dir);
}
BENCHMARK(BM_StartupRecovery)
    ->ArgName("logged")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(mirbex::bench::iterations(2))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
