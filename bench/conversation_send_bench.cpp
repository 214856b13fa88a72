// Sending messages to the real mirbex-core executable (normal mode) whose
// conversations run the built-in engine against the loopback stand-in model
// service, which answers at once:
//
//   ParallelSends   100 conversations each send one message at the same
//                   moment; counters p50_ms and p99_ms of the 202 replies
//                   (every turn is waited for before the next round), and
//                   turn_completed_events_missed: the "turn.completed"
//                   events that the one event socket did not receive
//   RacingSends     16 sends to one conversation at the same moment, while
//                   the model service takes 0.5 s to answer; counters
//                   accepted (202s per round, 1 when right), rounds_not_one
//                   and neither_202_nor_409
//   EngineTurnCpu   one turn after another on one conversation; counter
//                   server_cpu_ms_per_turn, the server's own user and system
//                   time per turn, send to "turn.completed"
//   EngineBurst/N   one engine conversation whose model service sends its
//                   N-token reply at once; time from the send to the last
//                   frame ("turn.completed"), counters server_cpu_ms,
//                   peak_rss_growth_mb and bytes_lost (reply text that did
//                   not reach the event socket or the stored row)
//   AcpBurst        20 ACP conversations whose agent writes 1,000 updates at
//                   once each, read by 5 event sockets while a sixth never
//                   reads; counters as above, and completions_missed and
//                   bytes_lost over the 5 readers
//
// The clients are threads of this process on keep-alive connections; the
// turns' ends come from the server's "/ws" events.
//
//   build-release/bench/conversation_send_bench

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/client.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e;
using Clock = std::chrono::steady_clock;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

constexpr int kParallel = 100;
constexpr int kRacers = 16;

// A server with a stand-in provider and `conversations` engine
// conversations, and an event socket of their user.
struct World {
  mirbex::common::testing::TempDir tmp{"mirbex-send-bench"};
  StandInLlm llm;
  CoreServer server{tmp.path};
  std::unique_ptr<EventSocket> events;
  std::vector<std::string> ids;
  std::string error;

  explicit World(int conversations) {
    llm.set_recording(false);
    llm.set_fallback(ScriptedReply::text_reply("ok"));
    server.start();
    if (server.port() == 0) {
      error = "the server did not start";
      return;
    }
    const auto provider = server.add_provider("anthropic", llm.base_url());
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    for (int i = 0; i < conversations; ++i) {
      ids.push_back(server.create_conversation(Json{
          {"type", "mirbex"},
          {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
          {"extra", Json::object()}}.dump()));
      if (ids.back().empty()) error = "a conversation could not be created";
    }
    const auto probe = server.send_message("probe", R"({"content":"hi"})");
    if (probe.body.find("Conversation ") == std::string::npos) error = "this build serves no send route";
  }
  ~World() {
    events.reset();
    server.stop();
  }

  // The headers of one send, as the browser session sends them.
  static std::vector<std::pair<std::string, std::string>> headers() {
    return {{"Authorization", "Bearer " + CoreServer::token_of()},
            {"Cookie", "mirbex-csrf-token=t"},
            {"x-csrf-token", "t"},
            {"Content-Type", "application/json"}};
  }
  // Waits until each conversation's row records `turns[i]` as its last
  // turn; false after a minute.
  bool rows_finished(const std::vector<std::string>& turns) const {
    return mirbex::common::testing::wait_until(
        [&] {
          for (std::size_t i = 0; i < ids.size(); ++i)
            if (server.turn_record(ids[i]).find("|" + turns[i] + "|") != 0) return false;
          return true;
        },
        std::chrono::seconds(60));
  }
  // Waits for the `n`-th "turn.completed" of every conversation; the
  // conversations still without it.
  int all_completed(int n) const {
    int missing = 0;
    for (const auto& id : ids)
      if (events->wait_for("turn.completed", id, std::chrono::seconds(missing == 0 ? 60 : 1), n).is_null())
        ++missing;
    return missing;
  }
};

// User plus system time of a process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

void BM_ParallelSends(benchmark::State& state) {
  World w(kParallel);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<std::unique_ptr<mirbex::http::testing::Connection>> connections;
  connections.reserve(kParallel);
  for (int i = 0; i < kParallel; ++i)
    connections.push_back(std::make_unique<mirbex::http::testing::Connection>(w.server.port()));
  std::vector<double> latencies;
  int round = 0;
  int refused = 0;
  for (auto _ : state) {
    ++round;
    std::vector<double> took(kParallel);
    std::vector<std::string> turns(kParallel);
    std::vector<int> status(kParallel);
    std::latch go(kParallel + 1);
    std::vector<std::thread> senders;
    senders.reserve(kParallel);
    for (int i = 0; i < kParallel; ++i)
      senders.emplace_back([&, i] {
        const std::string target = "/api/conversations/" + w.ids[i] + "/messages";
        const std::string body = R"({"content":"round )" + std::to_string(round) + R"("})";
        go.arrive_and_wait();
        const auto started = Clock::now();
        const auto reply = connections[i]->request("POST", target, body, World::headers());
        took[i] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        status[i] = reply.status;
        turns[i] = json_of(reply.body)["data"].value("turn_id", "");
      });
    go.arrive_and_wait();
    for (auto& t : senders) t.join();
    for (int i = 0; i < kParallel; ++i) {
      if (status[i] == 202)
        latencies.push_back(took[i]);
      else
        ++refused;
    }
    // The rows tell when every turn has ended (the event socket of one
    // client may miss events of such a burst: counted below).
    state.PauseTiming();
    if (!w.rows_finished(turns)) return state.SkipWithError("a turn did not end within a minute");
    state.ResumeTiming();
  }
  int completions = 0;
  for (const auto& m : w.events->messages()) completions += m.value("name", "") == "turn.completed" ? 1 : 0;
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["not_202"] = refused;
  state.counters["turn_completed_events_missed"] = kParallel * round - completions;
}
BENCHMARK(BM_ParallelSends)
    ->Iterations(mirbex::bench::iterations(10))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RacingSends(benchmark::State& state) {
  World w(1);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // The model service answers after half a second, so that every racer
  // arrives while the winner's turn still runs.
  auto slow = ScriptedReply::text_reply("ok");
  slow.delay = std::chrono::milliseconds(500);
  w.llm.set_fallback(slow);
  std::vector<std::unique_ptr<mirbex::http::testing::Connection>> connections;
  connections.reserve(kRacers);
  for (int i = 0; i < kRacers; ++i)
    connections.push_back(std::make_unique<mirbex::http::testing::Connection>(w.server.port()));
  const std::string target = "/api/conversations/" + w.ids[0] + "/messages";
  int rounds = 0;
  int accepted = 0;
  int rounds_not_one = 0;
  int other = 0;
  for (auto _ : state) {
    ++rounds;
    std::vector<int> status(kRacers);
    std::latch go(kRacers + 1);
    std::vector<std::thread> senders;
    senders.reserve(kRacers);
    for (int i = 0; i < kRacers; ++i)
      senders.emplace_back([&, i] {
        go.arrive_and_wait();
        status[i] = connections[i]->request("POST", target, R"({"content":"race"})", World::headers()).status;
      });
    go.arrive_and_wait();
    for (auto& t : senders) t.join();
    const auto ok = std::count(status.begin(), status.end(), 202);
    accepted += static_cast<int>(ok);
    if (ok != 1) ++rounds_not_one;
    other += kRacers - static_cast<int>(ok) - static_cast<int>(std::count(status.begin(), status.end(), 409));
    state.PauseTiming();
    if (w.all_completed(accepted) > 0) return state.SkipWithError("the turn did not complete");
    state.ResumeTiming();
  }
  state.counters["accepted"] = static_cast<double>(accepted) / rounds;
  state.counters["rounds_not_one"] = rounds_not_one;
  state.counters["neither_202_nor_409"] = other;
}
BENCHMARK(BM_RacingSends)
    ->Iterations(mirbex::bench::iterations(50))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EngineTurnCpu(benchmark::State& state) {
  World w(1);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  mirbex::http::testing::Connection connection(w.server.port());
  const std::string target = "/api/conversations/" + w.ids[0] + "/messages";
  // One turn first, so that the agent is built and the pages are in.
  if (connection.request("POST", target, R"({"content":"warm up"})", World::headers()).status != 202 ||
      w.all_completed(1) > 0)
    return state.SkipWithError("the first turn failed");
  const double cpu_before = cpu_ms(w.server.pid());
  int turns = 0;
  for (auto _ : state) {
    if (connection.request("POST", target, R"({"content":"next"})", World::headers()).status != 202)
      return state.SkipWithError("a send was refused");
    ++turns;
    if (w.all_completed(turns + 1) > 0) return state.SkipWithError("a turn did not complete");
  }
  state.counters["server_cpu_ms_per_turn"] = (cpu_ms(w.server.pid()) - cpu_before) / turns;
}
BENCHMARK(BM_EngineTurnCpu)
    ->Iterations(mirbex::bench::iterations(200))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// The server's peak resident memory so far (VmHWM), in kB.
std::size_t peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

std::size_t bytes_missing(const std::string& expected, const std::string& got) {
  return got == expected ? 0 : (expected.size() > got.size() ? expected.size() - got.size() : 1);
}

void BM_EngineBurst(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  World w(1);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  ScriptedReply reply;
  std::string expected;
  for (int i = 0; i < tokens; ++i) {
    reply.text.push_back("token" + std::to_string(i) + " ");
    expected += reply.text.back();
  }
  w.llm.set_fallback(reply);
  int round = 0;
  double cpu = 0;
  std::size_t lost = 0;
  const std::size_t peak_before = peak_kb(w.server.pid());
  for (auto _ : state) {
    ++round;
    const double cpu_before = cpu_ms(w.server.pid());
    const auto sent = w.server.send_message(w.ids[0], R"({"content":"burst"})");
    if (sent.status != 202) return state.SkipWithError("the send was refused");
    if (w.events->wait_for("turn.completed", w.ids[0], std::chrono::seconds(60), round).is_null())
      return state.SkipWithError("no turn.completed");
    cpu += cpu_ms(w.server.pid()) - cpu_before;
  }
  std::string all;
  for (int i = 0; i < round; ++i) all += expected;
  lost += bytes_missing(all, streamed_text(*w.events, w.ids[0]));
  lost += bytes_missing(all, stored_reply_text(w.server, w.ids[0]));
  state.counters["server_cpu_ms"] = cpu / round;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_kb(w.server.pid()) - peak_before) / 1024.0;
  state.counters["bytes_lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_EngineBurst)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(mirbex::bench::iterations(10))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AcpBurst(benchmark::State& state) {
  // The smoke run: 3 conversations of 100 updates, 2 readers.
  const int conversations = mirbex::bench::measured_or_smoke(20, 3);
  const int updates = mirbex::bench::measured_or_smoke(1000, 100);
  const int reader_count = mirbex::bench::measured_or_smoke(5, 2);
  mirbex::common::testing::TempDir tmp{"mirbex-burst-bench"};
  CoreServer server{tmp.path};
  server.start();
  if (server.port() == 0) return state.SkipWithError("the server did not start");
  const Json agent = {
      {"name", "Burst agent"},
      {"command", "/usr/bin/python3"},
      {"args", Json::array({MIRBEX_E2E_FIXTURES "/burst_acp_agent.py", std::to_string(updates)})},
      {"env", Json::array()}};
  const auto made =
      server.send(mirbex::http::testing::RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  if (agent_id.empty()) return state.SkipWithError("no custom agent route");
  std::vector<std::string> ids;
  for (int i = 0; i < conversations; ++i)
    ids.push_back(server.create_conversation(
        Json{{"type", "acp"}, {"name", "burst"}, {"extra", {{"agent_id", agent_id}}}}.dump()));
  std::vector<std::unique_ptr<EventSocket>> readers;
  for (int i = 0; i < reader_count; ++i)
    readers.push_back(std::make_unique<EventSocket>(server.port(), CoreServer::token_of()));
  // A sixth client upgrades and never reads.
  SilentSocket silent(server.port(), CoreServer::token_of());
  std::string expected;
  for (int i = 0; i < updates; ++i) expected += "u" + std::to_string(i) + " ";
  // The agents start with the first turn, outside the measured rounds.
  int round = 0;
  double cpu = 0;
  int missed = 0;
  const std::size_t peak_before = peak_kb(server.pid());
  for (auto _ : state) {
    ++round;
    const double cpu_before = cpu_ms(server.pid());
    for (const auto& id : ids)
      if (server.send_message(id, R"({"content":"burst"})").status != 202)
        return state.SkipWithError("a send was refused");
    for (const auto& reader : readers)
      for (const auto& id : ids)
        if (reader->wait_for("turn.completed", id, std::chrono::seconds(missed == 0 ? 120 : 1), round)
                .is_null())
          ++missed;
    cpu += cpu_ms(server.pid()) - cpu_before;
  }
  std::size_t lost = 0;
  std::string all;
  for (int i = 0; i < round; ++i) all += expected;
  for (const auto& reader : readers)
    for (const auto& id : ids) lost += bytes_missing(all, streamed_text(*reader, id));
  for (const auto& id : ids) lost += bytes_missing(all, stored_reply_text(server, id));
  state.counters["server_cpu_ms"] = cpu / round;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_kb(server.pid()) - peak_before) / 1024.0;
  state.counters["completions_missed"] = missed;
  state.counters["bytes_lost"] = static_cast<double>(lost);
  readers.clear();
  server.stop();
}
BENCHMARK(BM_AcpBurst)
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
