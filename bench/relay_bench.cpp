// The stream relay of one turn and its persistence:
// - 20,000 text deltas relayed to 0, 1 and 20 in-process WebSocket clients
//   (each with its bounded outbound queue, drained by a reader thread):
//   events per second, and the p99 time from the broadcast of a payload to
//   its arrival in a client's queue reader;
// - a 100 KB reply in 5-byte deltas, and one tool output updated 100 times:
//   time and the bytes the process handed to write() (SQLite's writes),
//   which grow with the square of the reply because each flush rewrites the
//   whole row;
// - finalising a reply of 1 MB and 2 MB whose think block never closes (the
//   reply middleware must stay linear: compare the two).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/conversation/persistence/stream_persistence.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/conversation/relay/stream_relay.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/realtime/manager.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace conv = mirbex::conversation;
namespace ev = mirbex::ai_agent::protocol::events;
using Clock = std::chrono::steady_clock;
using mirbex::ai_agent::AgentStreamEvent;
using T = ev::AgentStreamEventType;

// The lambda runs while the program's globals are initialised, so log lines below the error level
// neither clutter the output nor add their cost to the timings.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

// Bytes this process has handed to write() and friends so far.
std::uint64_t written_bytes() {
  // Linux keeps these counters for the whole process, so writes from all of its threads are
  // included. Callers take the difference of two readings around the measured work.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  // Reached when the file cannot be read or has no such key; both readings are then 0 and so is
  // their difference.
  return 0;
}

// A throwaway database in its own directory, with the repository and event loop needed to use it.
// Each benchmark that writes rows builds its own, so no rows carry over from one to another.
struct Db {
  fs::path dir;
  // Optional so that it can be built in the constructor body, once the directory exists, and
  // destroyed in the destructor body before that directory is deleted.
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::db::SqliteConversationRepository> repo;
  // Members are destroyed after the destructor body has run, so the loop is still there when ~Db
  // closes the database. Keep the closing in that body.
  mirbex::common::async::Runtime rt{2};

  Db() {
    char tmpl[] = "/tmp/mirbex-relay-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the template is a writable
    // array and not a pointer to a literal.
    dir = ::mkdtemp(tmpl);
    db.emplace(std::move(*mirbex::db::init_database_staged(dir / "mirbex-backend.db")));
    repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db);
  }
  ~Db() {
    // Closed (its work done, its last answers posted) while the event loop
    // its answers go to still runs.
    if (db) db->close();
    db.reset();
    std::error_code ec;
    // The overload with an error code reports a failed deletion there instead of throwing, and an
    // exception leaving a destructor would end the program.
    fs::remove_all(dir, ec);
  }
  // Creates the conversation row under the id that the benchmark later hands to its relay or
  // adapter, so it is called before either is built.
  void conversation(const std::string& id) {
    mirbex::db::ConversationRow row;
    row.id = id;
    row.user_id = "system_default_user";
    row.name = id;
    row.extra = "{}";
    row.status = mirbex::common::ConversationStatus::Finished;
    (void)rt.block_on(repo->create(row));
  }
};

// Hands every payload to the client registry as the event bridge does,
// stamping the time of each broadcast.
class Hub final : public mirbex::realtime::EventBroadcaster {
 public:
  explicit Hub(std::shared_ptr<mirbex::realtime::WebSocketManager> manager) : manager_(std::move(manager)) {}
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    {
      std::lock_guard lock(mutex);
      // Stamped before the payload is handed on, so no arrival can precede its stamp. The position
      // in this vector is the payload index that the reader threads count up to.
      sent_at.push_back(Clock::now());
    }
    // Called after the lock is released, so delivery to the clients does not hold up anyone who
    // needs the stamps.
    manager_->broadcast_all(message);
  }
  std::mutex mutex;
  std::vector<Clock::time_point> sent_at;

 private:
  std::shared_ptr<mirbex::realtime::WebSocketManager> manager_;
};

void BM_RelayDeltasToClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kDeltas = 20'000;
  Db db;
  db.conversation("c-bench");
  std::vector<double> latencies_us;
  std::uint64_t events = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto manager = std::make_shared<mirbex::realtime::WebSocketManager>();
    auto hub = std::make_shared<Hub>(manager);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::mutex got_mutex;
    std::vector<std::pair<std::size_t, Clock::time_point>> got;  // (payload index, arrival) of client 0
    for (int c = 0; c < clients; ++c) {
      auto queue = mirbex::realtime::make_outbound_queue();
      manager->add_client("t", std::move(queue.sender));
      // Each thread owns its receiver by move, and the lambda is mutable because receiving changes
      // it. The captured references require the threads to be joined before this pass ends.
      readers.emplace_back([c, &stop, &got, &got_mutex, rx = std::move(queue.receiver)]() mutable {
        std::size_t index = 0;
        for (;;) {
          auto item = rx.try_recv();
          if (!item) {
            // The flag is looked at only when the queue is empty, so payloads already queued are
            // drained before the thread leaves.
            if (stop.load()) return;
            std::this_thread::yield();
            continue;
          }
          // Only client 0 is sampled; the others just drain, which loads the broadcast without
          // adding contention on got_mutex.
          if (c == 0) {
            std::lock_guard lock(got_mutex);
            got.emplace_back(index, Clock::now());
          }
          ++index;
        }
      });
    }
    auto runtime_state = conv::ConversationRuntimeStateService::create();
    // All events are sent before the relay starts to read, so the channel needs room for the whole
    // turn: 20,000 deltas and one finish event fit in 20,016.
    mirbex::ai_agent::EventBroadcast agent(kDeltas + 16);
    auto rx = agent.subscribe();
    for (int i = 0; i < kDeltas; ++i)
      agent.send(AgentStreamEvent::make<T::Content>(ev::TextEventData{"abcde"}));
    agent.send(AgentStreamEvent::make<T::Finish>(ev::FinishEventData{}));
    auto relay =
        conv::StreamRelay("c-bench", mirbex::common::generate_short_id(), "turn_bench", db.repo, hub, nullptr)
            .with_runtime_state(runtime_state)
            .with_persistence(conv::RuntimePersistenceCoordinator(runtime_state));
    // Started after the channel is filled, so events_per_s covers the relay alone, while the time
    // the library reports also includes the setup and the joins.
    const auto start = Clock::now();
    (void)db.rt.block_on(
        conv::StreamRelay::consume_with_send_error(std::move(relay), std::move(rx), std::nullopt));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    events += kDeltas + 1;
    // Waits until client 0 has recorded as many arrivals as there were broadcasts. With no clients
    // nothing is ever recorded, so the wait is skipped.
    if (clients > 0) {
      while (true) {
        // Taken afresh on each turn of the loop, so the reader can get in between to add its
        // arrivals.
        std::lock_guard lock(got_mutex);
        if (got.size() >= hub->sent_at.size()) break;
      }
    }
    // Set only after the wait, then joined: from there on got and sent_at are read without locks,
    // since no reader is left.
    stop = true;
    for (auto& t : readers) t.join();
    for (const auto& [index, at] : got) {
      latencies_us.push_back(std::chrono::duration<double, std::micro>(at - hub->sent_at[index]).count());
    }
  }
  state.counters["events_per_s"] = static_cast<double>(events) / seconds;
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    // For 200 samples this picks index 198 of the sorted times; for a single sample it picks index
    // 0, so the index stays in range.
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
}
// One pass is already a full turn of 20,000 deltas, so the count is fixed instead of being chosen
// by the library.
BENCHMARK(BM_RelayDeltasToClients)->Arg(0)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Reply100KbIn5ByteDeltas(benchmark::State& state) {
  Db db;
  db.conversation("c-reply");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto runtime_state = conv::ConversationRuntimeStateService::create();
    // 102,400 bytes in pieces of 5 make 20,480 deltas; with the finish event they fit in the
    // channel's 20,496 places.
    constexpr int kDeltas = 100 * 1024 / 5;
    mirbex::ai_agent::EventBroadcast agent(kDeltas + 16);
    auto rx = agent.subscribe();
    for (int i = 0; i < kDeltas; ++i)
      agent.send(AgentStreamEvent::make<T::Content>(ev::TextEventData{"abcde"}));
    agent.send(AgentStreamEvent::make<T::Finish>(ev::FinishEventData{}));
    auto relay = conv::StreamRelay(
                     "c-reply", mirbex::common::generate_short_id(), "turn_r", db.repo,
                     std::make_shared<Hub>(std::make_shared<mirbex::realtime::WebSocketManager>()), nullptr)
                     .with_runtime_state(runtime_state);
    // Read once the events are queued, so the difference covers just the relay's run. The hub has
    // no clients here, which leaves persistence as the main cost.
    const auto before = written_bytes();
    (void)db.rt.block_on(
        conv::StreamRelay::consume_with_send_error(std::move(relay), std::move(rx), std::nullopt));
    bytes += written_bytes() - before;
  }
  state.counters["db_bytes_written"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Reply100KbIn5ByteDeltas)
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

void BM_ToolOutputUpdated100Times(benchmark::State& state) {
  Db db;
  db.conversation("c-tool");
  std::uint64_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    conv::StreamPersistenceAdapter adapter("c-tool", "m", db.repo);
    ev::ToolCallEventData call;
    // run goes on counting across passes, so each pass works on a new call id instead of updating
    // the call of the pass before.
    call.call_id = "call-" + std::to_string(run++);
    call.name = "exec";
    call.args = mirbex::Json::object();
    std::string output;
    const auto before = written_bytes();
    for (int i = 0; i < 100; ++i) {
      output += std::string(1000, 'o');  // 1 KB more output each time
      // The whole output so far is handed over each time, not the new part: 1,000, 2,000 and so on
      // up to 100,000 bytes, 5,050,000 in total per pass.
      call.output = output;
      // Only the last of the 100 updates, i == 99, marks the call as completed.
      call.status = i == 99 ? ev::ToolCallStatus::Completed : ev::ToolCallStatus::Running;
      (void)db.rt.block_on(adapter.persist_tool_call(call));
    }
    bytes += written_bytes() - before;
  }
  state.counters["db_bytes_written"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToolOutputUpdated100Times)
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

void BM_FinaliseUnclosedThink(benchmark::State& state) {
  // The shift turns the argument into MiB, so 1 gives 1,048,576 filler characters. The bracketed
  // commands come after the unclosed tag, at the very end of the reply.
  const std::string reply = "<think>" + std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x') +
                            "[CRON_CREATE][CRON_UPDATE: a]";
  mirbex::common::async::Runtime rt{1};
  for (auto _ : state) {
    conv::MessageMiddleware middleware;
    auto result = rt.block_on(middleware.process(reply, "c"));
    benchmark::DoNotOptimize(result.text.data());
  }
  // With linear work the byte rate is about the same for both arguments; with quadratic work it
  // would halve from 1 to 2.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FinaliseUnclosedThink)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
