// The whole system's figures: the real mirbex-core executable with every
// subsystem it has switched on and something for each to hold, on a data
// folder a first start filled: a model provider (the engine's stand-in
// model service, answering at once), an engine conversation, a custom ACP
// agent (acp_stand_in_agent, one update a turn, no pause) with its
// conversation, a team, a scheduled job a day away; remote control
// configured (a relay address and its management key), normal mode with
// its signing secret, and the managed runtimes taken from a bundle
// (stand-ins of node, npm and npx) and prepared in the background as at
// every launch.
//
//   BM_WholeSystemReadyAndServing  /0 all on, /1 without remote control;
//                                  iteration: exec to the ready line;
//                                  serving_ms: exec to the answer of the
//                                  first GET /health, sent right after the
//                                  ready line; api_ms: exec to the answer
//                                  of the first authenticated API request
//                                  (GET /api/conversations) after it;
//                                  cpu_ready_ms, cpu_serving_ms: CPU time
//                                  the server used by then
//   BM_WholeSystemIdleMemory       rss_kb, threads of a started server once
//                                  its start-up work is over and its
//                                  resident memory holds still
//   BM_WholeSystemEngineTurn       iteration: one send to "turn.completed"
//                                  at the event socket, built-in engine
//   BM_WholeSystemAcpTurn          the same through the ACP agent
//
// Compare with bench/process_startup_bench (the same executable on a bare
// data folder). bench/process_figures.sh shows how to pin a run to CPUs.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "process_probe.hpp"
#include "smoke.hpp"

namespace {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::app::testing::Child;
using mirbex::app::testing::port_of;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The folders, stand-ins and settings of the whole system, and the data
// folder its first start filled.
class WholeSystem {
 public:
  WholeSystem() {
    llm_.set_recording(false);
    llm_.set_fallback(ScriptedReply::text_reply("ok"));
    const auto node = root() / "bundle" / "node" / "node-v24.11.0-linux-x64" / "bin";
    write_script(node / "node", "#!/bin/sh\necho v24.11.0\n");
    write_script(node / "npm", "#!/bin/sh\necho 11.6.1\n");
    write_script(node / "npx", "#!/bin/sh\necho 11.6.1\n");
    fs::create_directories(root() / "home");
    env_ = {"HOME=" + (root() / "home").string(),
            "XDG_CACHE_HOME=" + (root() / "cache").string(),
            "MIRBEX_BUNDLED_MANAGED_RESOURCES=" + (root() / "bundle").string(),
            "MIRBEX_RELAY_HOST=relay.localhost:9",
            "MIRBEX_TUNNEL_ADMIN_TOKEN=" + std::string(48, 'k'),
            std::string("JWT_SECRET=") + kE2eSecret};
    args_ = {"--managed-resources-mode", "bundled"};
    fill();
  }

  const fs::path& root() const { return tmp_.path; }
  const std::string& error() const { return error_; }
  const std::string& engine_conversation() const { return engine_; }
  const std::string& acp_conversation() const { return acp_; }

  // A server on the filled folder, started and serving.
  std::unique_ptr<CoreServer> server() const {
    auto server = std::make_unique<CoreServer>(root(), env_, args_);
    server->start();
    if (server->port() == 0) return nullptr;
    return server;
  }
  // The command line and environment CoreServer starts it with.
  std::vector<std::string> command_line() const {
    std::vector<std::string> args{
        "--port", "0", "--data-dir", (root() / "data").string(), "--work-dir", (root() / "work").string()};
    args.insert(args.end(), args_.begin(), args_.end());
    return args;
  }
  const std::vector<std::string>& env() const { return env_; }

 private:
  void fill() {
    auto server = std::make_unique<CoreServer>(root(), env_, args_);
    server->start();
    if (server->port() == 0) {
      error_ = "the server did not start";
      return;
    }
    const auto provider = server->add_provider("anthropic", llm_.base_url());
    const Json model = {{"provider_id", provider}, {"model", "stand-in-model"}};
    engine_ = server->create_conversation(
        Json{{"type", "mirbex"}, {"name", "engine"}, {"model", model}, {"extra", Json::object()}}.dump());
    const Json agent = {{"name", "Stand-in agent"},
                        {"command", MIRBEX_ACP_STAND_IN},
                        {"args", Json::array({"1", "0"})},
                        {"env", Json::array()}};
    const auto made =
        json_of(server->send(RequestBuilder::post("/api/agents/custom").json(agent.dump())).body);
    const std::string agent_id = made["data"].value("id", "");
    if (!agent_id.empty())
      acp_ = server->create_conversation(
          Json{{"type", "acp"}, {"name", "acp"}, {"extra", {{"agent_id", agent_id}}}}.dump());
    const Json team = {
        {"name", "Crew"},
        {"agents",
         {{{"name", "Lead"}, {"role", "lead"}, {"backend", "mirbex"}, {"model", "stand-in-model"}}}}};
    const auto made_team = server->send(RequestBuilder::post("/api/teams").json(team.dump()));
    const Json job = {
        {"name", "later"},
        {"schedule", {{"kind", "at"}, {"at_ms", mirbex::common::now_ms() + 86'400'000}}},
        {"message", "hello"},
        {"conversation_id", engine_},
        {"agent_type", "mirbex"},
        {"created_by", "user"},
        {"agent_config", {{"backend", provider}, {"name", "engine"}, {"model_id", "stand-in-model"}}}};
    const auto made_job = server->send(RequestBuilder::post("/api/cron/jobs").json(job.dump()));
    if (engine_.empty() || acp_.empty()) error_ = "a conversation could not be made: " + made.dump();
    if (made_team.status != 201) error_ = "no team: " + made_team.body;
    if (made_job.status != 201) error_ = "no scheduled job: " + made_job.body;
    server->stop();
    // A second start finds all of it: the job scheduled, remote control
    // configured.
    fs::remove_all(root() / "data" / "logs");
    server = std::make_unique<CoreServer>(root(), env_, args_);
    server->start();
    server->stop();
    const auto log = mirbex::app::testing::backend_log_text(root() / "data" / "logs");
    for (const char* expected : {"\"scheduled\":1", "mobile remote control: configured"})
      if (log.find(expected) == std::string::npos && error_.empty())
        error_ = std::string("the second start's log lacks ") + expected;
    if (log.find("remote control is unavailable") != std::string::npos)
      error_ = "remote control is unavailable";
  }

  mirbex::common::testing::TempDir tmp_{"mirbex-whole-system-bench"};
  StandInLlm llm_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::string engine_;
  std::string acp_;
  std::string error_;
};

WholeSystem& whole_system() {
  static WholeSystem system;
  return system;
}

void BM_WholeSystemReadyAndServing(benchmark::State& state) {
  auto& system = whole_system();
  if (!system.error().empty()) {
    state.SkipWithError(system.error().c_str());
    return;
  }
  std::vector<double> serving;
  std::vector<double> api;
  double cpu_ready_total = 0;
  double cpu_serving_total = 0;
  // Arg 1: the same folder with remote control left unconfigured, to tell
  // its share of the start apart.
  std::vector<std::string> env = system.env();
  if (state.range(0) == 1)
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("MIRBEX_RELAY_HOST=") || e.starts_with("MIRBEX_TUNNEL_ADMIN_TOKEN=");
    });
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child(system.command_line(), env);
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    const auto ready = Clock::now();
    cpu_ready_total += bench::cpu_ms(child.pid());
    const auto port = line ? port_of(*line) : 0;
    if (port == 0 || mirbex::http::testing::send_request(port, "GET", "/health").status != 200) {
      state.SkipWithError("no ready line or no answer");
      return;
    }
    serving.push_back(ms_between(start, Clock::now()));
    cpu_serving_total += bench::cpu_ms(child.pid());
    const auto listed = RequestBuilder::get("/api/conversations")
                            .bearer(CoreServer::token_of())
                            .header("Cookie", "mirbex-csrf-token=t")
                            .header("x-csrf-token", "t")
                            .send(port);
    if (listed.status != 200) {
      state.SkipWithError("the API did not answer");
      return;
    }
    api.push_back(ms_between(start, Clock::now()));
    state.SetIterationTime(ms_between(start, ready) / 1000);
    state.PauseTiming();
    child.signal(SIGTERM);
    child.wait_exit();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["serving_p50_ms"] = percentile(serving, 0.5);
  state.counters["api_p50_ms"] = percentile(api, 0.5);
  state.counters["cpu_ready_ms"] = cpu_ready_total / n;
  state.counters["cpu_serving_ms"] = cpu_serving_total / n;
}

// Resident memory of a started server once its start-up work has ended and
// two readings 200 ms apart agree within 1 %.
void BM_WholeSystemIdleMemory(benchmark::State& state) {
  auto& system = whole_system();
  if (!system.error().empty()) {
    state.SkipWithError(system.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto server = system.server();
    if (!server) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    const pid_t pid = server->pid();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    long before = -1;
    for (;;) {
      const long now = bench::status_field(pid, "VmRSS");
      const bool still = before > 0 && std::abs(now - before) * 100 <= before;
      if ((bench::blocking_threads_gone(pid) && still) || Clock::now() > deadline) break;
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace of the readings
    }
    state.counters["rss_kb"] = static_cast<double>(bench::status_field(pid, "VmRSS"));
    state.counters["threads"] = static_cast<double>(bench::status_field(pid, "Threads"));
    server->stop();
  }
}

// One turn after another on a warm server: the send's POST to the
// conversation's next "turn.completed" at the event socket.
void turns(benchmark::State& state, bool acp) {
  auto& system = whole_system();
  if (!system.error().empty()) {
    state.SkipWithError(system.error().c_str());
    return;
  }
  auto server = system.server();
  if (!server) {
    state.SkipWithError("mirbex-core did not start");
    return;
  }
  EventSocket events(server->port(), CoreServer::token_of());
  const std::string id = acp ? system.acp_conversation() : system.engine_conversation();
  int done = 0;
  auto turn = [&]() -> bool {
    if (server->send_message(id, R"({"content":"go"})").status != 202) return false;
    ++done;
    return events.wait_for("turn.completed", id, std::chrono::seconds(60), done).is_object();
  };
  if (!events.upgraded() || !turn()) {  // warm: the agent process is started by the first turn
    state.SkipWithError("the first turn did not complete");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!turn()) {
      state.SkipWithError("a turn did not complete");
      break;
    }
    const double ms = ms_between(start, Clock::now());
    times.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
  server->stop();
}

void BM_WholeSystemEngineTurn(benchmark::State& state) { turns(state, false); }
void BM_WholeSystemAcpTurn(benchmark::State& state) { turns(state, true); }

}  // namespace

BENCHMARK(BM_WholeSystemReadyAndServing)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(20));
BENCHMARK(BM_WholeSystemIdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSystemEngineTurn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));
BENCHMARK(BM_WholeSystemAcpTurn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));
