// The ACP client under load, against a stand-in agent (acp_stand_in_agent)
// started as the agent layer starts agents (CliAgentProcess):
//
// - BM_AcpStream: one turn of 100,000 small agent_message_chunk updates, at
//   info and at debug logging (every message then logged, to a file), either
//   as fast as the agent writes them or paced at 20,000 a second. Counters:
//   events per second reaching the consumer (a subscriber of the agent's
//   event broadcast, as the stream relay is), events lost to a lagging
//   consumer, p50/p99 from the agent's write to the event reaching the
//   consumer (the agent writes its CLOCK_MONOTONIC time into each update), and
//   the server side's CPU time per update (the stand-in's own CPU excluded).
// - BM_StartAgentsAtOnce: 20 agents started and through the handshake at
//   once; wall time until all are connected, and until all are stopped.
//
// Run: MIRBEX_BUILD_TYPE=Release scripts/build.sh -j 3 acp_stream_bench
//      build-release/bench/acp_stream_bench

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/ai_agent/protocol/acp.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::protocol;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// 2,000 in the smoke run.
const long kUpdates = mirbex::bench::measured_or_smoke(100000L, 2000L);

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Logs go to a file, as the server's do; the levels are set per run.
void log_to_file_at(spdlog::level::level_enum level) {
  static const bool installed = [] {
    const auto path = mirbex::bench::temp_folder("mirbex-acp-stream-bench") / "bench.log";
    auto logger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true));
    spdlog::set_default_logger(logger);
    return true;
  }();
  (void)installed;
  spdlog::set_level(level);
  for (const char* name :
       {"mirbex_ai_agent", "mirbex_ai_agent::protocol::acp", "mirbex_runtime::agent_env"}) {
    if (auto logger = spdlog::get(name)) logger->set_level(level);
  }
}

// Runs `work` on an io_context served by two threads, as the server's
// runtime serves its tasks.
template <class T>
T run_on_two_threads(asio::awaitable<T> work) {
  asio::io_context io(2);
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return future.get();
}

struct Connected {
  std::shared_ptr<CliAgentProcess> process;
  std::unique_ptr<AcpProtocol> protocol;
};

asio::awaitable<Connected> start_agent(long updates, long rate, EventSender events) {
  auto spec =
      CommandSpec{MIRBEX_ACP_STAND_IN, {std::to_string(updates), std::to_string(rate)}, {}, std::nullopt};
  std::filesystem::path data_dir = std::filesystem::temp_directory_path();
  std::expected<std::shared_ptr<CliAgentProcess>, AgentError> spawned =
      std::unexpected(AgentError::internal(""));
  spawned = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(data_dir));
  if (!spawned.has_value()) throw std::runtime_error(spawned.error().to_string());
  Connected out;
  out.process = std::move(*spawned);
  std::optional<std::pair<CliAgentProcess::Pipe, CliAgentProcess::Pipe>> stdio;
  stdio = co_await out.process->take_stdio();
  auto [permission_tx, permission_rx] = Channel<PermissionRequest>::make(32);
  auto [notification_tx, notification_rx] = Channel<Json>::make(256);
  std::expected<std::unique_ptr<AcpProtocol>, AcpError> connected =
      std::unexpected(AcpError::not_connected());
  connected =
      co_await AcpProtocol::connect(std::move(stdio->first), std::move(stdio->second), std::move(events),
                                    std::move(permission_tx), std::move(notification_tx));
  if (!connected.has_value()) throw std::runtime_error(connected.error().to_string());
  out.protocol = std::move(*connected);
  co_return out;
}

asio::awaitable<void> stop_agent(Connected agent) {
  agent.protocol.reset();
  std::expected<void, AgentError> stopped;
  stopped = co_await agent.process->kill(std::chrono::milliseconds(500));
}

struct StreamFigures {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  double seconds = 0;
  std::vector<std::uint64_t> latencies_ns;
};

// Reads the broadcast until `expected` content events were seen or lost.
asio::awaitable<void> consume(EventSender::Receiver receiver, StreamFigures* figures,
                              std::uint64_t expected) {
  while (figures->received + figures->lost < expected) {
    std::expected<events::AgentStreamEvent, common::async::RecvError> got =
        std::unexpected(common::async::RecvError::closed());
    got = co_await receiver.recv();
    const auto now = now_ns();
    if (!got.has_value()) {
      if (got.error().is_closed()) co_return;
      figures->lost += got.error().skipped;
      continue;
    }
    if (got->type() != events::AgentStreamEventType::Content) continue;
    const auto& text = got->data<events::AgentStreamEventType::Content>().content;
    std::uint64_t written = 0;
    std::from_chars(text.data(), text.data() + text.size(), written);
    figures->latencies_ns.push_back(now - written);
    ++figures->received;
  }
}

asio::awaitable<StreamFigures> one_turn(long rate) {
  EventSender events(256);  // the capacity of an ACP agent's broadcast
  auto receiver = events.subscribe();
  Connected agent;
  agent = co_await start_agent(kUpdates, rate, events);
  Json new_request = {{"cwd", "/tmp"}, {"mcpServers", Json::array()}};
  std::expected<Json, AcpError> reply = std::unexpected(AcpError::not_connected());
  reply = co_await agent.protocol->new_session(new_request);
  StreamFigures figures;
  figures.latencies_ns.reserve(kUpdates);
  Json prompt = {{"sessionId", "s1"}, {"prompt", Json::array()}};
  const auto start = Clock::now();
  auto turn = agent.protocol->prompt(prompt);
  auto consumer = consume(std::move(receiver), &figures, kUpdates);
  // (Only void results go through &&.)
  auto turn_done = [](asio::awaitable<std::expected<Json, AcpError>> turn) -> asio::awaitable<void> {
    std::expected<Json, AcpError> result = std::unexpected(AcpError::not_connected());
    result = co_await std::move(turn);
    if (!result.has_value()) throw std::runtime_error(result.error().to_string());
  };
  auto prompting = turn_done(std::move(turn));
  co_await (std::move(prompting) && std::move(consumer));
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_await stop_agent(std::move(agent));
  co_return figures;
}

double percentile_us(std::vector<std::uint64_t>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return static_cast<double>(values[at]) / 1000.0;
}

// Arguments: logging (0 info, 1 debug), rate (0: as fast as the agent writes).
void BM_AcpStream(benchmark::State& state) {
  log_to_file_at(state.range(0) == 1 ? spdlog::level::debug : spdlog::level::info);
  const long rate = state.range(1);
  StreamFigures last;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    last = run_on_two_threads(one_turn(rate));
    cpu = cpu_seconds() - cpu_before;
    state.SetIterationTime(last.seconds);
  }
  state.counters["events_per_s"] = static_cast<double>(last.received) / last.seconds;
  state.counters["lost"] = static_cast<double>(last.lost);
  state.counters["p50_us"] = percentile_us(last.latencies_ns, 0.50);
  state.counters["p99_us"] = percentile_us(last.latencies_ns, 0.99);
  state.counters["cpu_us_per_update"] = cpu * 1e6 / static_cast<double>(kUpdates);
  state.SetLabel(state.range(0) == 1 ? "debug logging" : "info logging");
}
BENCHMARK(BM_AcpStream)
    ->ArgsProduct({{0, 1}, {0, 20000}})
    ->ArgNames({"debug", "rate"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct StartFigures {
  double connected_ms = 0;
  double stopped_ms = 0;
};

asio::awaitable<void> start_into(Connected* slot, EventSender events) {
  Connected agent;
  agent = co_await start_agent(1, 0, std::move(events));
  *slot = std::move(agent);
}

asio::awaitable<StartFigures> start_many(int count) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<Connected> agents(static_cast<std::size_t>(count));
  std::vector<EventSender> broadcasts;
  for (int i = 0; i < count; ++i) broadcasts.emplace_back(256);
  const auto start = Clock::now();
  std::vector<std::future<void>> started;
  for (int i = 0; i < count; ++i) {
    started.push_back(asio::co_spawn(
        executor, start_into(&agents[static_cast<std::size_t>(i)], broadcasts[i]), asio::use_future));
  }
  // Waiting on futures would block this thread: poll them with a short timer.
  asio::steady_timer timer(executor);
  for (auto& f : started) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    f.get();
  }
  StartFigures figures;
  figures.connected_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto stop_start = Clock::now();
  std::vector<std::future<void>> stopped;
  for (auto& agent : agents)
    stopped.push_back(asio::co_spawn(executor, stop_agent(std::move(agent)), asio::use_future));
  for (auto& f : stopped) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    f.get();
  }
  figures.stopped_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count();
  co_return figures;
}

void BM_StartAgentsAtOnce(benchmark::State& state) {
  log_to_file_at(spdlog::level::info);
  StartFigures figures;
  for (auto _ : state) {
    figures = run_on_two_threads(start_many(static_cast<int>(state.range(0))));
    state.SetIterationTime(figures.connected_ms / 1000.0);
  }
  state.counters["connected_ms"] = figures.connected_ms;
  state.counters["stopped_ms"] = figures.stopped_ms;
}
BENCHMARK(BM_StartAgentsAtOnce)
    ->Arg(20)
    ->Iterations(mirbex::bench::iterations(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
