// Scheduled jobs: arming 10,000 jobs (time, and the heap each armed job
// holds as the counter heap_bytes_per_timer), next-run computations across
// daylight-saving zones (items per second), the start-up pass over 10,000
// stored jobs, listing 10,000 jobs as the list route writes them, 1,000 ticks
// started at once, each in a task of its own, and run through the real
// executor into an instant stand-in conversation service (runs per second,
// p50 and p99 from fire to send, heap held per run in flight), 10,000 stored
// jobs all due at a start, run by the scheduler's workers (the same figures,
// and the most runs under way at once), and a system resume over 10,000 jobs
// of which every one was missed.
//
//   MIRBEX_BUILD_TYPE=Release scripts/build.sh cron_bench && build-release/bench/cron_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "executor_fakes.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_cron.hpp"
#include "mirbex/db/startup.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex;
namespace fs = std::filesystem;

// 200 in the smoke run.
const int kJobs = mirbex::bench::measured_or_smoke(10'000, 200);

// Bytes of the heap in use (the allocator's own count, unlike the resident
// size, which keeps what was freed).
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The scheduler's runs where a benchmark arms jobs but runs none.
boost::asio::awaitable<void> run_no_job(std::string) { co_return; }

// What is left in a benchmark's task group (the scheduler's workers, runs
// still ending) ends on the running runtime, as at the server's stop, before
// the runtime goes.
void end_tasks(common::async::Runtime& rt, common::async::TaskGroup& tasks) {
  (void)rt.block_on(tasks.shutdown(std::chrono::seconds(60)));
}

void BM_ArmTenThousandTimers(benchmark::State& state) {
  common::async::Runtime rt(2);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  const auto far = common::now_ms() + 3'600'000;
  std::vector<cron::CronJob> jobs(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    jobs[i].id = "cron_" + std::to_string(i);
    jobs[i].enabled = true;
    jobs[i].schedule = cron::ScheduleEvery{60'000, std::nullopt};
    jobs[i].next_run_at = far;
  }
  double per_timer = 0;
  for (auto _ : state) {
    cron::CronScheduler scheduler(tasks, run_no_job);
    const std::size_t before = heap_in_use();
    for (const auto& job : jobs) scheduler.schedule_job(job);
    state.PauseTiming();
    per_timer = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / kJobs;
    if (scheduler.size() != static_cast<std::size_t>(kJobs)) state.SkipWithError("not all armed");
    // The owner's stop ends the scheduler's timer and workers.
    rt.block_on(scheduler.stop());
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_timer"] = per_timer;
  state.SetItemsProcessed(state.iterations() * kJobs);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_ArmTenThousandTimers)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(3));

void BM_NextCronRunAcrossZones(benchmark::State& state) {
  static const std::optional<std::string> zones[] = {
      std::string("America/New_York"), std::string("Europe/Berlin"), std::string("Australia/Sydney"),
      std::string("Asia/Kolkata")};
  auto expression = cron::parse_cron_expression("30 2 * * *");
  std::int64_t now = 1'767'225'600'000;  // 2026-01-01
  std::size_t i = 0;
  for (auto _ : state) {
    const auto next = cron::next_cron_match(*expression, zones[i++ % 4], now);
    benchmark::DoNotOptimize(next);
    now += 3'600'000 * 7;  // walks through the year, both changes included
    if (now > 1'798'761'600'000) now = 1'767'225'600'000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextCronRunAcrossZones);

// A database of kJobs enabled jobs, half bound to one live conversation.
struct StoredJobs {
  StoredJobs() {
    root = fs::temp_directory_path() / ("mirbex-cron-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    auto opened = db::init_database_staged(root / "mirbex-backend.db");
    if (!opened) std::abort();
    database.emplace(std::move(*opened));
    auto conversation = database->execute(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) VALUES "
        "('c1', 'system_default_user', 'c', 'acp', '{}', 'finished', 1, 1)");
    auto jobs = database->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kJobs - 1) +
        ") "
        "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
        "execution_mode, conversation_id, agent_type, created_by, created_at, updated_at, next_run_at) "
        "SELECT 'cron_' || i, 'job ' || i, 1, 'every', '60000', 'hello', 'existing', "
        "CASE WHEN i % 2 = 0 THEN 'c1' ELSE '' END, 'acp', 'user', i, i, 4102444800000 FROM n");
    if (!conversation || !jobs) {
      std::fprintf(stderr, "cron_bench: could not store the jobs\n");
      std::abort();
    }
  }
  ~StoredJobs() {
    database.reset();
    fs::remove_all(root);
  }
  std::shared_ptr<cron::CronService> service(common::async::Runtime& rt,
                                             const std::shared_ptr<common::async::TaskGroup>& tasks) {
    auto conversations = std::make_shared<db::SqliteConversationRepository>(*database);
    // Due jobs run through the service (only the benchmark of due jobs has
    // any).
    auto slot = std::make_shared<std::weak_ptr<cron::CronService>>();
    auto run = [slot](std::string id) { return run_tick(*slot, std::move(id)); };
    auto scheduler = std::make_shared<cron::CronScheduler>(tasks, std::move(run));
    sending = std::make_shared<cron::testing::FakeConversations>(
        conversations, conversation::ConversationRuntimeStateService::create());
    auto agents = std::make_shared<cron::testing::FakeTasks>();
    agents->workspace = root.string();
    cron::JobExecutorContext context;
    context.workspace_root = root / "work";
    context.data_dir = root;
    context.event_bus = std::make_shared<Discard>();
    context.tasks = tasks;
    auto executor = std::make_shared<cron::JobExecutor>(agents, conversations, sending, std::move(context));
    (void)rt;
    cron::CronServiceDeps deps;
    deps.cron_repo = std::make_shared<db::SqliteCronRepository>(*database);
    deps.scheduler = std::move(scheduler);
    deps.executor = std::move(executor);
    deps.broadcaster = std::make_shared<Discard>();
    deps.data_dir = root;
    deps.local_mode = true;
    auto service = std::make_shared<cron::CronService>(std::move(deps));
    *slot = service;
    return service;
  }
  // Binds the first `count` jobs each to a conversation of its own ("f" and
  // the job's number).
  bool bind_to_own_conversations(int count) {
    auto conversations = database.value().execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count - 1) +
        ") "
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
        "SELECT 'f' || i, 'system_default_user', 'c', 'acp', '{\"workspace\":\"/tmp\"}', 'finished', 1, 1 "
        "FROM n");
    auto bound = database.value().execute(
        "UPDATE cron_jobs SET conversation_id = 'f' || CAST(substr(id, 6) AS INTEGER) "
        "WHERE CAST(substr(id, 6) AS INTEGER) < " +
        std::to_string(count));
    return conversations.has_value() && bound.has_value();
  }
  static boost::asio::awaitable<void> run_tick(std::weak_ptr<cron::CronService> weak, std::string id) {
    if (auto service = weak.lock()) co_await service->tick(std::move(id));
  }
  struct Discard final : realtime::EventBroadcaster {
    void broadcast(api_types::WebSocketMessage) override {}
  };
  std::shared_ptr<cron::testing::FakeConversations> sending;
  fs::path root;
  std::optional<db::Database> database;
};

void BM_StartUpWithTenThousandJobs(benchmark::State& state) {
  StoredJobs stored;
  common::async::Runtime rt(2);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  for (auto _ : state) {
    auto service = stored.service(rt, tasks);
    rt.block_on(service->init());
    state.PauseTiming();
    if (service->scheduler()->size() != static_cast<std::size_t>(kJobs)) state.SkipWithError("not all armed");
    service->scheduler()->cancel_all();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_StartUpWithTenThousandJobs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3));

void BM_ListTenThousandJobs(benchmark::State& state) {
  StoredJobs stored;
  common::async::Runtime rt(2);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  auto service = stored.service(rt, tasks);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jobs = rt.block_on(service->list_jobs(std::nullopt));
    std::vector<api_types::cron::CronJobResponse> out;
    out.reserve(jobs->size());
    for (const auto& job : *jobs) out.push_back(cron::cron_job_to_response(job));
    const auto text = common::record::write_text(out);
    bytes = text.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kJobs);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_ListTenThousandJobs)->Unit(benchmark::kMillisecond);

// A store of kFired enabled jobs, each bound to a conversation of its own.
const int kFired = mirbex::bench::measured_or_smoke(1'000, 50);

void BM_ThousandJobsFiredAtOnce(benchmark::State& state) {
  StoredJobs stored;
  if (!stored.bind_to_own_conversations(kFired)) {
    state.SkipWithError("could not store the conversations");
    return;
  }
  common::async::Runtime rt(4);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  auto service = stored.service(rt, tasks);
  // The fired ticks apart from the timers they re-arm.
  auto ticks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench-ticks");
  std::vector<double> latencies;
  double heap_per_run = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    const std::size_t sent_before = stored.sending->sent().size();
    const std::size_t heap_before = heap_in_use();
    std::size_t heap_peak = heap_before;
    const auto fired = std::chrono::steady_clock::now();
    for (int i = 0; i < kFired; ++i) ticks->spawn(service->tick("cron_" + std::to_string(i)), "cron-tick");
    while (ticks->running() > 0) {
      heap_peak = std::max(heap_peak, heap_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    const auto sent = stored.sending->sent();
    done = sent.size() - sent_before;
    for (std::size_t i = sent_before; i < sent.size(); ++i)
      latencies.push_back(std::chrono::duration<double, std::milli>(sent[i].at - fired).count());
    heap_per_run = (static_cast<double>(heap_peak) - static_cast<double>(heap_before)) / kFired;
    service->scheduler()->cancel_all();
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["fire_to_send_p50_ms"] = latencies[latencies.size() / 2];
    state.counters["fire_to_send_p99_ms"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["sent_per_pass"] = static_cast<double>(done);
  state.counters["peak_heap_bytes_per_run"] = heap_per_run;
  state.SetItemsProcessed(state.iterations() * kFired);
  end_tasks(rt, *ticks);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_ThousandJobsFiredAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3))
    ->UseRealTime();

// kJobs stored jobs, each bound to a conversation of its own, all due as the
// service starts: the start-up pass arms them and the scheduler's workers
// run them. Counters: the time until every prompt was sent, p50 and p99 from
// the start to a send, the heap in use at its peak per due job, and the most
// runs under way at once (sampled every millisecond). The floor of the heap
// figure is peak_heap_bytes_per_run of BM_ThousandJobsFiredAtOnce: a tick
// started in a task of its own, as every fire was run before the scheduler
// had workers.
void BM_TenThousandJobsDueAtOnce(benchmark::State& state) {
  StoredJobs stored;
  if (!stored.bind_to_own_conversations(kJobs)) {
    state.SkipWithError("could not store the conversations");
    return;
  }
  common::async::Runtime rt(4);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  std::vector<double> latencies;
  double heap_per_job = 0;
  double all_sent_ms = 0;
  std::size_t most_running = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!stored.database.value().execute(
            "UPDATE cron_jobs SET next_run_at = 1000, enabled = 1, run_count = 0"))
      state.SkipWithError("could not reset the jobs");
    auto service = stored.service(rt, tasks);
    const std::size_t heap_before = heap_in_use();
    std::size_t heap_peak = heap_before;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    rt.block_on(service->init());
    const auto give_up = started + std::chrono::minutes(10);
    while (stored.sending->sent().size() < static_cast<std::size_t>(kJobs) &&
           std::chrono::steady_clock::now() < give_up) {
      heap_peak = std::max(heap_peak, heap_in_use());
      most_running = std::max(most_running, service->scheduler()->running());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    const auto sent = stored.sending->sent();
    if (sent.size() < static_cast<std::size_t>(kJobs)) state.SkipWithError("not every due job ran");
    all_sent_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (const auto& one : sent)
      latencies.push_back(std::chrono::duration<double, std::milli>(one.at - started).count());
    heap_per_job = (static_cast<double>(heap_peak) - static_cast<double>(heap_before)) / kJobs;
    service->scheduler()->cancel_all();
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["start_to_send_p50_ms"] = latencies[latencies.size() / 2];
    state.counters["start_to_send_p99_ms"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["all_sent_ms"] = all_sent_ms;
  state.counters["peak_heap_bytes_per_job"] = heap_per_job;
  state.counters["most_runs_at_once"] = static_cast<double>(most_running);
  state.SetItemsProcessed(state.iterations() * kJobs);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_TenThousandJobsDueAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(2))
    ->UseRealTime();

void BM_ResumeOverTenThousandMissedJobs(benchmark::State& state) {
  StoredJobs stored;
  common::async::Runtime rt(2);
  auto tasks = std::make_shared<common::async::TaskGroup>(rt.executor(), "cron-bench");
  auto service = stored.service(rt, tasks);
  for (auto _ : state) {
    state.PauseTiming();
    if (!stored.database->execute("UPDATE cron_jobs SET next_run_at = 1000, enabled = 1"))
      state.SkipWithError("could not reset the jobs");
    state.ResumeTiming();
    rt.block_on(service->handle_system_resume());
    state.PauseTiming();
    if (service->scheduler()->size() != static_cast<std::size_t>(kJobs))
      state.SkipWithError("not all re-armed");
    service->scheduler()->cancel_all();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  end_tasks(rt, *tasks);
}
BENCHMARK(BM_ResumeOverTenThousandMissedJobs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(2));

}  // namespace
