// The team core's hot paths: run-manager operations with 30 slots reporting
// at once (against one slot alone), an unread peek and mark-read of 100
// messages among 100,000 mailbox rows, projecting 1,000 teammate messages
// into a conversation (with the dedupe read, then again when all are
// already projected), and what a client that stops reading loses while 10
// slots work. The team's info lines are turned off (warnings stay), so the
// figures are the work itself, not the log sinks.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/message_projection.hpp"
#include "mirbex/team/team_run.hpp"
#include "router/team_conversation_adapters.hpp"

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
  const fs::path dir = fs::temp_directory_path() / ("mirbex-team-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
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

}  // namespace
