// The team core's hot paths: run-manager operations with 30 slots reporting
// at once (against one slot alone), an unread peek and mark-read of 100
// messages among 100,000 mailbox rows, projecting 1,000 teammate messages
// into a conversation (with the dedupe read, then again when all are
// already projected; and by four projectors at once), and what a client that stops reading loses while 10
// slots work; and the slot loops of a running session: the time from a wake
// to the agent turn port's call with 500 tasks on the board and 100 unread
// messages per slot, and what 30 idle loops cost. The team's info lines are
// turned off (warnings stay), so the figures are the work itself, not the
// log sinks.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/service.hpp"
#include "mirbex/team/team_run.hpp"
#include "adapters/team_conversation_adapters.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mirbex;
using team::ActiveChildTurn;
using team::TeammateRole;
using team::TeamRunManager;
using team::TeamWakeSource;

// Called first by every benchmark.
void quiet_logs() { spdlog::set_level(spdlog::level::warn); }

template <class T>
T run_one(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

class CountingEvents final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> count{0};
};

db::Database open_database(const std::string& name) {
  const fs::path dir = mirbex::bench::temp_folder("mirbex-team-bench-" + name);
  auto opened = db::init_database(dir / "mirbex-backend.db");
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return std::move(*opened);
}

// One slot's turn inside a run: claim, start, complete, settle check.
asio::awaitable<void> slot_turn(std::shared_ptr<TeamRunManager> runs, std::string slot, std::string run_id) {
  auto reservation = co_await runs->claim_wake_for_turn(slot, "c-" + slot, TeammateRole::Teammate);
  if (!reservation) co_return;
  ActiveChildTurn child{std::move(run_id), slot, TeammateRole::Teammate, "c-" + slot, "turn-" + slot};
  (void)co_await runs->record_child_started(reservation->reservation_id, child);
  co_await runs->record_child_completed(slot, child.turn_id, api_types::team::TeamRunStatus::Completed);
  co_await runs->maybe_complete();
}

// Each iteration: one run, `slots` wakes queued, then every slot's turn on a
// pool of 3 threads at once. Items are run-manager operations.
void run_manager_slots(benchmark::State& state) {
  quiet_logs();
  const int slots = static_cast<int>(state.range(0));
  auto events = std::make_shared<CountingEvents>();
  auto emitter = std::make_shared<team::TeamEventEmitter>("t1", events, std::optional<std::string>("u1"));
  asio::thread_pool pool(3);
  std::int64_t operations = 0;
  for (auto _ : state) {
    auto runs = std::make_shared<TeamRunManager>("t1", emitter);
    (void)run_one(runs->accept_user_message("m", "lead", TeammateRole::Lead, false));
    for (int i = 0; i < slots; ++i) {
      (void)run_one(runs->record_pending_wake("s" + std::to_string(i), TeammateRole::Teammate,
                                              TeamWakeSource::McpSendMessage));
    }
    const auto run_id = run_one(runs->active_run_id()).value();
    std::vector<std::future<void>> done;
    done.reserve(slots);
    for (int i = 0; i < slots; ++i) {
      done.push_back(
          asio::co_spawn(pool, slot_turn(runs, "s" + std::to_string(i), run_id), asio::use_future));
    }
    for (auto& f : done) f.get();
    operations += 2 + slots * 5;
  }
  pool.join();
  state.SetItemsProcessed(operations);
  state.counters["events_per_run"] =
      benchmark::Counter(static_cast<double>(events->count.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(run_manager_slots)->Arg(1)->Arg(30)->UseRealTime();

// 100,000 mailbox rows of 1,000 slots, the 100 of one slot unread: its
// peek and the marking of what it returned.
void mailbox_peek_and_mark_100_of_100k(benchmark::State& state) {
  quiet_logs();
  auto database = open_database("mailbox");
  auto filled = database.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, created_at) "
      "SELECT 'm' || i, 't1', 's' || (i % 1000), 'lead', 'message', 'message text ' || i, "
      "CASE WHEN i % 1000 = 7 THEN 0 ELSE 1 END, i FROM n");
  if (!filled) throw std::runtime_error(filled.error().to_string());
  team::Mailbox mailbox(std::make_shared<db::SqliteTeamRepository>(database));
  for (auto _ : state) {
    state.PauseTiming();
    (void)database.execute("UPDATE mailbox SET read = 0 WHERE team_id = 't1' AND to_agent_id = 's7'");
    state.ResumeTiming();
    auto unread = run_one(mailbox.peek_unread("t1", "s7")).value();
    std::vector<std::string> ids;
    for (auto& m : unread) ids.push_back(std::move(m.id));
    if (ids.size() != 100) state.SkipWithError("expected 100 unread messages");
    (void)run_one(mailbox.mark_read_batch(std::move(ids)));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(mailbox_peek_and_mark_100_of_100k)->UseRealTime();

team::TeamProjectionRequest mirrored(std::string conversation_id, int n) {
  team::TeamProjectionRequest request;
  request.team_id = "t1";
  request.slot_id = "s1";
  request.conversation_id = std::move(conversation_id);
  request.text = "progress report " + std::to_string(n);
  request.source = team::TeamProjectionAgent{"lead", "Lead", "claude", "c-lead"};
  request.dedupe_key = "mail-" + std::to_string(n);
  request.agent_message_visible = true;
  return request;
}

asio::awaitable<void> project_all(team::TeamMessageProjection& projection, std::string conversation_id,
                                  int count) {
  for (int n = 0; n < count; ++n) {
    auto request = mirrored(conversation_id, n);
    (void)co_await projection.project(std::move(request));
  }
}

// Each iteration projects 1,000 mirrored messages into a fresh conversation
// (arg 0), or projects the same 1,000 again, all already there (arg 1).
void project_1000_messages(benchmark::State& state) {
  quiet_logs();
  auto database = open_database("projection");
  auto events = std::make_shared<CountingEvents>();
  auto store = std::make_shared<app::TeamConversationAdapters>(
      std::make_shared<db::SqliteConversationRepository>(database), events);
  team::TeamMessageProjection projection(store, events, "system_default_user");
  const bool again = state.range(0) == 1;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto conversation_id = again ? std::string("conv-same") : "conv-" + std::to_string(round++);
    if (!again || round++ == 0) {
      (void)database.execute(
          "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
          "VALUES (?, 'system_default_user', 'Agent', 'acp', 1, 1)",
          conversation_id);
      if (again) run_one(project_all(projection, conversation_id, 1000));
    }
    state.ResumeTiming();
    run_one(project_all(projection, conversation_id, 1000));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(project_1000_messages)->Arg(0)->Arg(1)->UseRealTime();

asio::awaitable<void> project_share(std::shared_ptr<team::TeamProjectionMessageStore> store,
                                    std::shared_ptr<realtime::EventBroadcaster> events,
                                    std::string conversation_id, int first, int step, int count) {
  // A projector of its own, as each team session's loop builds one.
  team::TeamMessageProjection projection(std::move(store), std::move(events), "system_default_user");
  for (int n = first; n < count; n += step) {
    auto request = mirrored(conversation_id, n);
    (void)co_await projection.project(std::move(request));
  }
}

// Each iteration: four projectors on four threads project 1,000 mirrored
// messages into a fresh conversation at once: every one of them all 1,000
// (arg 0: each message raced by four, stored once), or a quarter each
// (arg 1). Items are messages stored; the counter rows is what the
// conversation holds afterwards (1,000 when no message went in twice).
void project_1000_messages_by_4_projectors(benchmark::State& state) {
  quiet_logs();
  constexpr int kMessages = 1000;
  constexpr int kProjectors = 4;
  auto database = open_database("projection-4");
  auto events = std::make_shared<CountingEvents>();
  auto store = std::make_shared<app::TeamConversationAdapters>(
      std::make_shared<db::SqliteConversationRepository>(database), events);
  const bool shared_out = state.range(0) == 1;
  asio::thread_pool pool(kProjectors);
  int round = 0;
  std::int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto conversation_id = "conv-" + std::to_string(round++);
    (void)database.execute(
        "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
        "VALUES (?, 'system_default_user', 'Agent', 'acp', 1, 1)",
        conversation_id);
    state.ResumeTiming();
    std::vector<std::future<void>> done;
    for (int p = 0; p < kProjectors; ++p) {
      done.push_back(asio::co_spawn(pool,
                                    project_share(store, events, conversation_id, shared_out ? p : 0,
                                                  shared_out ? kProjectors : 1, kMessages),
                                    asio::use_future));
    }
    for (auto& f : done) f.get();
    state.PauseTiming();
    auto rows = database.query_scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE conversation_id = ?",
                                                    conversation_id);
    const std::int64_t held = rows && *rows ? **rows : -1;
    if (held != kMessages) state.SkipWithError("a message was stored twice or not at all");
    stored += held;
    state.ResumeTiming();
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
}
BENCHMARK(project_1000_messages_by_4_projectors)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 10 slots take 100 turns each through the run manager while one subscriber
// of the event bus (capacity 256, as the server's) reads nothing: what it
// lost when it reads again, against what was published.
void lagging_client_while_10_slots_work(benchmark::State& state) {
  quiet_logs();
  auto bus = std::make_shared<realtime::BroadcastEventBus>(realtime::BroadcastEventBus::kDefaultCapacity);
  auto emitter = std::make_shared<team::TeamEventEmitter>("t1", bus, std::optional<std::string>("u1"));
  asio::thread_pool pool(3);
  std::uint64_t dropped = 0;
  std::uint64_t published = 0;
  for (auto _ : state) {
    auto lagging = bus->subscribe();
    auto runs = std::make_shared<TeamRunManager>("t1", emitter);
    (void)run_one(runs->accept_user_message("m", "lead", TeammateRole::Lead, false));
    // One wake stays queued for the lead so that the run stays open.
    (void)run_one(runs->record_pending_wake("lead", TeammateRole::Lead, TeamWakeSource::UserMessage));
    const auto run_id = run_one(runs->active_run_id()).value();
    auto slot_work = [](std::shared_ptr<TeamRunManager> manager, std::string slot,
                        std::string run) -> asio::awaitable<void> {
      for (int turn = 0; turn < 100; ++turn) {
        (void)co_await manager->record_pending_wake(slot, TeammateRole::Teammate,
                                                    TeamWakeSource::McpSendMessage);
        co_await slot_turn(manager, slot, run);
      }
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 10; ++i) {
      done.push_back(
          asio::co_spawn(pool, slot_work(runs, "s" + std::to_string(i), run_id), asio::use_future));
    }
    for (auto& f : done) f.get();
    std::uint64_t read = 0;
    while (auto got = lagging.try_recv()) {
      if (!*got && got->error().is_lagged()) {
        dropped += got->error().skipped;
        published += got->error().skipped;
      } else if (*got) {
        ++read;
        ++published;
      } else {
        break;
      }
    }
  }
  pool.join();
  state.counters["published_per_iteration"] =
      benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
  state.counters["dropped_per_iteration"] =
      benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
}
BENCHMARK(lagging_client_while_10_slots_work)->UseRealTime();

// ---- slot loops ----

// Counts its calls and then holds the turn open until the loop is stopped, so
// the mail stays unread for the next round.
class HeldTurns final : public team::AgentTurnExecutionPort {
 public:
  asio::awaitable<std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError>> run_agent_turn(
      team::AgentTurnRequest) override {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
    }
    changed_.notify_all();
    asio::steady_timer held(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ignored;
    co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return std::unexpected(team::AgentTurnExecutionError::skipped("stopped"));
  }
  void wait_for(int calls) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= calls; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    calls_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

class MemoryRows final : public team::TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return std::to_string(++minted_); }
  asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string conversation_id, std::string msg_id, std::string) override {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(conversation_id + "/" + msg_id);
    if (it == rows_.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<team::TeamResult<void>> insert_projected_message(const db::MessageRow& row,
                                                                   std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    rows_[row.conversation_id + "/" + row.msg_id.value_or(row.id)] = row;
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow& row, std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = rows_.try_emplace(row.conversation_id + "/" + row.msg_id.value_or(row.id), row);
    if (inserted) co_return std::nullopt;
    co_return it->second;
  }

 private:
  std::mutex mutex_;
  std::atomic<int> minted_{0};
  std::map<std::string, db::MessageRow> rows_;
};

struct LoopTeam {
  explicit LoopTeam(int slots) : database(open_database("loops-" + std::to_string(slots))) {
    repository = std::make_shared<db::SqliteTeamRepository>(database);
    mailbox = std::make_shared<team::Mailbox>(repository);
    board = std::make_shared<team::TaskBoard>(repository);
    agents.push_back({"lead", "Lead", TeammateRole::Lead, "c-lead", "claude", "m", {}, {}, {}, {}});
    for (int i = 1; i < slots; ++i) {
      const std::string id = "s" + std::to_string(i);
      agents.push_back({id, "Agent " + id, TeammateRole::Teammate, "c-" + id, "codex", "m", {}, {}, {}, {}});
    }
    auto fill = [](LoopTeam& t) -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        (void)co_await t.board->create_task("t1", "task " + std::to_string(i), std::nullopt, std::nullopt,
                                            {});
      }
      for (const auto& agent : t.agents) {
        for (int i = 0; i < 100; ++i) {
          (void)co_await t.mailbox->write("t1", agent.slot_id, "lead", team::MailboxMessageType::Message,
                                          "message " + std::to_string(i), std::nullopt);
        }
      }
    };
    rt.block_on(fill(*this));
  }

  // A session as the start builds it, with every slot's loop running.
  std::shared_ptr<team::TeamSession> start() {
    team::Team team;
    team.id = "t1";
    team.name = "Bench";
    team.agents = agents;
    auto scheduler = std::make_shared<team::TeammateManager>("t1", agents, mailbox, board, events, "u1");
    team::TeamSession::Parts parts{
        .team = team,
        .user_id = "u1",
        .slot_tokens = std::make_shared<team::SlotTokens>(),
        .mailbox = mailbox,
        .task_board = board,
        .scheduler = scheduler,
        .run_manager = std::make_shared<TeamRunManager>("t1", scheduler->emitter()),
        .loops = std::make_shared<team::EventLoopRegistry>(rt.executor(), "t1"),
        .events = events,
        .turn_execution = turns,
        .projection_store = rows,
        .service = service};
    auto session = std::make_shared<team::TeamSession>(std::move(parts));
    service->register_session(session);
    service->spawn_event_loops(session, agents);
    return session;
  }
  void stop(const std::shared_ptr<team::TeamSession>& /*session*/) {
    rt.block_on(service->stop_session_unchecked("t1"));
  }

  common::async::Runtime rt{3};
  db::Database database;
  std::shared_ptr<db::SqliteTeamRepository> repository;
  std::shared_ptr<team::Mailbox> mailbox;
  std::shared_ptr<team::TaskBoard> board;
  std::vector<team::TeamAgent> agents;
  std::shared_ptr<CountingEvents> events = std::make_shared<CountingEvents>();
  std::shared_ptr<HeldTurns> turns = std::make_shared<HeldTurns>();
  std::shared_ptr<MemoryRows> rows = std::make_shared<MemoryRows>();
  std::shared_ptr<team::TeamSessionService> service =
      team::TeamSessionService::create({.teams = repository, .events = events, .turn_execution = turns});
};

// Each iteration: every slot of a fresh session woken at once; the time until
// each slot's loop has called the turn port (wake computation with 500 tasks
// and 100 unread messages, their mirroring, which from the second round on
// finds every message already mirrored). Items are slots reaching the port.
void wake_to_port_call(benchmark::State& state) {
  quiet_logs();
  // Stopping the held turns makes each loop warn that its port call failed.
  spdlog::set_level(spdlog::level::err);
  const int slots = static_cast<int>(state.range(0));
  LoopTeam team(slots);
  for (auto _ : state) {
    state.PauseTiming();
    team.turns->reset();
    auto session = team.start();
    state.ResumeTiming();
    for (const auto& agent : team.agents) session->notify_agent_for_session_restore_drain(agent.slot_id);
    team.turns->wait_for(slots);
    state.PauseTiming();
    team.stop(session);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(wake_to_port_call)->Arg(2)->Arg(10)->Arg(30)->UseRealTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 30 loops waiting for wakes: the process's CPU time over half a second of
// wall time each iteration (counter cpu_share: CPU seconds per wall second).
void idle_loops_30(benchmark::State& state) {
  quiet_logs();
  LoopTeam team(30);
  auto session = team.start();
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu += process_cpu_seconds() - cpu_before;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  }
  state.counters["cpu_share"] = cpu / wall;
  team.stop(session);
}
BENCHMARK(idle_loops_30)->Iterations(mirbex::bench::iterations(4))->UseRealTime();

}  // namespace
