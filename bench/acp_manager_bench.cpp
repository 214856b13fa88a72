// The ACP agent manager against the stand-in agent of acp_stream_bench:
//
// - BM_ManagerTurn: one turn of 100,000 updates through the manager to one
//   subscriber: events per second, the p99 time from the agent's write to
//   the subscriber, and the events the subscriber lost (the broadcast holds
//   256);
// - BM_OpenNewSession / BM_ResumeSession: opening a new session, and
//   resuming a stored one with session/load, on a freshly built manager;
// - BM_KillToGroupGone: the time from kill to a gone process group (the
//   stand-in ends when its input closes, inside the grace period).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/pidfd.hpp"
#include "mirbex/common/private_files.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::manager::acp;
namespace asio = boost::asio;
using protocol::events::AgentStreamEventType;

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::shared_ptr<AcpSessionParams> params_for(long updates, bool load) {
  static const auto root = mirbex::bench::temp_folder("mirbex-acp-manager-bench");
  auto params = std::make_shared<AcpSessionParams>();
  params->conversation_id = "bench";
  params->workspace = root.string();
  params->cwd = root.string();
  params->agent.id = "stand-in";
  params->command.command = MIRBEX_ACP_STAND_IN;
  params->command.args = {std::to_string(updates), "0"};
  if (load) params->command.args.push_back("load");
  params->runtime_root = root;
  return params;
}

// Each call gets a fresh io_context driven by the calling thread alone. io.run() returns only when
// nothing is pending on the context, background work included, so get() does not wait; it rethrows
// what the coroutine threw.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

asio::awaitable<std::shared_ptr<AcpAgentManager>> built(std::shared_ptr<AcpSessionParams> params) {
  std::expected<AcpAgentManager::Built, AgentError> made = std::unexpected(AgentError::internal(""));
  std::shared_ptr<AcpCatalogPort> catalog;
  std::shared_ptr<AcpSkillManager> skills;
  made = co_await AcpAgentManager::build(params, catalog, skills);
  if (!made) throw std::runtime_error(made.error().to_string());
  // The notification stream is moved out of the build result into the background tasks, which are
  // started before any caller gets the manager.
  AcpAgentManager::start_tasks(made->manager, std::move(made->notifications));
  co_return made->manager;
}

struct TurnFigures {
  double seconds = 0;
  std::size_t events = 0;
  std::uint64_t lost = 0;
  std::vector<std::uint64_t> latencies;
};

// Runs until Finish, Error or a receive error that is not a lag. After a lag the skipped count
// goes to `lost` and reading continues. `figures` belongs to the caller, which must keep it alive
// until this coroutine has ended.
asio::awaitable<void> consume(EventReceiver receiver, TurnFigures* figures) {
  for (;;) {
    std::expected<protocol::events::AgentStreamEvent, common::async::RecvError> next;
    next = co_await receiver.recv();
    if (!next) {
      if (next.error().is_lagged()) {
        figures->lost += next.error().skipped;
        continue;
      }
      co_return;
    }
    ++figures->events;
    if (next->type() == AgentStreamEventType::Content) {
      const auto& text = next->data<AgentStreamEventType::Content>().content;
      // The text is the agent's write time: an update stamped 5,000,000 and received at 5,250,000
      // gives 250,000 ns.
      figures->latencies.push_back(now_ns() - std::stoull(text));
    }
    if (next->type() == AgentStreamEventType::Finish || next->type() == AgentStreamEventType::Error)
      co_return;
  }
}

asio::awaitable<TurnFigures> turn(long updates) {
  std::shared_ptr<AcpAgentManager> manager;
  manager = co_await built(params_for(updates, false));
  std::expected<void, AgentError> warmed;
  warmed = co_await manager->warmup_session();
  TurnFigures figures;
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  // subscribe() runs while the arguments are evaluated, before the message is sent, so the turn's
  // first events already count for this receiver even if the consumer has not run yet.
  auto consumer = common::async::spawn(executor, consume(manager->subscribe(), &figures), "bench-consumer");
  const auto start = std::chrono::steady_clock::now();
  // The message is named first: a braced aggregate in the awaiting
  // statement would be destroyed twice (GCC 12 rule 1, task.hpp).
  SendMessageData message{"go", "m", {}, {}, std::nullopt};
  std::expected<void, AgentSendError> sent;
  sent = co_await manager->send_message(std::move(message));
  common::async::TaskOutcome ended{};
  // The consumer writes into this coroutine's `figures`, so it is joined before they are read. The
  // clock thus stops once the subscriber has ended, and stop() below stays untimed.
  ended = co_await consumer.join();
  (void)ended;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await manager->stop(AgentKillReason::ConversationDeleted);
  co_return figures;
}

// Time is reported for each iteration, but the counters describe the last turn alone.
void BM_ManagerTurn(benchmark::State& state) {
  const long updates = state.range(0);
  TurnFigures last;
  for (auto _ : state) {
    last = run(turn(updates));
    state.SetIterationTime(last.seconds);
  }
  std::sort(last.latencies.begin(), last.latencies.end());
  // For 100,000 latencies the index is 99,000; for a single one it is 0.
  const auto p99 = last.latencies.empty() ? 0 : last.latencies[last.latencies.size() * 99 / 100];
  state.counters["events_per_s"] = static_cast<double>(last.events) / last.seconds;
  state.counters["p99_us"] = static_cast<double>(p99) / 1000.0;
  state.counters["lost"] = static_cast<double>(last.lost);
}
// 5,000 updates in the smoke run.
BENCHMARK(BM_ManagerTurn)
    ->Arg(mirbex::bench::measured_or_smoke(100000, 5000))
    ->Iterations(mirbex::bench::iterations(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Only warmup_session() is timed: the manager is built before the clock starts and stopped after
// it is read. A failed warm-up throws, and run() passes that on, so no time is recorded for it.
asio::awaitable<double> open_session(bool resume) {
  std::shared_ptr<AcpAgentManager> manager;
  manager = co_await built(params_for(1, resume));
  if (resume) co_await manager->set_session_id("s0");
  const auto start = std::chrono::steady_clock::now();
  std::expected<void, AgentError> warmed;
  warmed = co_await manager->warmup_session();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!warmed) throw std::runtime_error(warmed.error().to_string());
  co_await manager->stop(AgentKillReason::ConversationDeleted);
  co_return seconds;
}

void BM_OpenNewSession(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(run(open_session(false)));
}
BENCHMARK(BM_OpenNewSession)
    ->Iterations(mirbex::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ResumeSession(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(run(open_session(true)));
}
BENCHMARK(BM_ResumeSession)
    ->Iterations(mirbex::bench::iterations(20))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

asio::awaitable<double> kill_to_gone() {
  std::shared_ptr<AcpAgentManager> manager;
  manager = co_await built(params_for(1, false));
  // (Held while the agent runs, so that the group is the one it leads
  // whatever its number names once the group is gone.)
  const mirbex::common::UniqueFd leader(mirbex::common::pidfd::open(static_cast<pid_t>(manager->pid())));
  const auto start = std::chrono::steady_clock::now();
  (void)manager->kill(AgentKillReason::IdleTimeout);
  manager.reset();
  asio::any_io_executor executor;
  executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Signal 0 delivers nothing and only asks whether the group can still be signalled. The
  // asynchronous wait frees the context's single thread for other work queued there, which a
  // blocking sleep would hold up. Polling every 200 µs can add about that much to the result.
  while (mirbex::common::pidfd::send_group_signal(leader.get(), 0)) {
    timer.expires_after(std::chrono::microseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KillToGroupGone(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(run(kill_to_gone()));
}
BENCHMARK(BM_KillToGroupGone)
    ->Iterations(mirbex::bench::iterations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
