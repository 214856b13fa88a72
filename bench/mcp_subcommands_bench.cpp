// The MCP subcommands as agent tools run them: team tool calls per second
// through mcp-team-stdio against a loopback team endpoint (with the p50 and
// p99 of one call), a 10 MiB message through mcp-bridge (time and the
// bridge's peak resident memory), and the time from exec to the first answer
// of each subcommand. Compare with exec of /bin/true in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mcp_child.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "team_frame_peer.hpp"

namespace {

using mirbex::Json;
using mirbex::app::testing::McpChild;
using mirbex::app::testing::PeerReply;
using mirbex::app::testing::TeamFramePeer;
using Clock = std::chrono::steady_clock;

std::vector<std::string> team_env(std::uint16_t port) {
  return {"TEAM_MCP_PORT=" + std::to_string(port), "TEAM_MCP_TOKEN=bench-token", "TEAM_AGENT_SLOT_ID=slot-1"};
}

Json call_of(std::string name) {
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = Json::object();
  return params;
}

PeerReply members(const Json&) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = "lead (active), reviewer (idle)";
  Json result = Json::object();
  result["content"] = Json::array({item});
  return PeerReply::result(result);
}

// Peak resident memory of a process, in KiB.
double peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_TeamToolCallThroughTeamStdio(benchmark::State& state) {
  TeamFramePeer peer("bench-token", &members);
  McpChild child("mcp-team-stdio", team_env(peer.port()));
  child.request(0, "initialize");
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    const Json answer = child.request(id++, "tools/call", call_of("team_members"));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (answer["result"]["isError"] != false) state.SkipWithError("call failed");
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  child.close_stdin();
  child.wait_exit();
}
BENCHMARK(BM_TeamToolCallThroughTeamStdio)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_TenMiBMessageThroughBridge(benchmark::State& state) {
  TeamFramePeer peer("bench-token", [](const Json& params) {
    Json result = Json::object();
    result["size"] = params["arguments"]["pad"].get<std::string>().size();
    return PeerReply::result(result);
  });
  McpChild child("mcp-bridge", team_env(peer.port()));
  child.request(0, "initialize");
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"team_members","arguments":{"pad":")";
  const std::string tail = R"("}}})";
  const std::string line =
      head + std::string(10 * 1024 * 1024 - head.size() - tail.size(), 'p') + tail + "\n";
  for (auto _ : state) {
    child.write(line);
    const Json answer = child.message();
    if (!answer["result"].contains("size")) state.SkipWithError("no answer");
  }
  state.counters["bridge_peak_MiB"] = peak_kib(child.pid()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  child.close_stdin();
  child.wait_exit();
}
BENCHMARK(BM_TenMiBMessageThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: mcp-team-stdio, 1: mcp-guide-stdio, 2: mcp-bridge (its first answer
// comes from the team endpoint).
void BM_FirstAnswerOfSubcommand(benchmark::State& state) {
  TeamFramePeer peer("bench-token", &members);
  const char* names[] = {"mcp-team-stdio", "mcp-guide-stdio", "mcp-bridge"};
  const std::string name = names[state.range(0)];
  state.SetLabel(name);
  const auto env =
      state.range(0) == 1
          ? std::vector<std::string>{"MIRBEX_MCP_PORT=" + std::to_string(peer.port()), "MIRBEX_MCP_TOKEN=t"}
          : team_env(peer.port());
  for (auto _ : state) {
    McpChild child(name, env);
    const Json answer = child.request(1, "initialize");
    if (!answer.contains("result")) state.SkipWithError("no answer");
    state.PauseTiming();
    child.close_stdin();
    child.wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstAnswerOfSubcommand)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// doctor from a shell: the time to its first line and to the end of its
// report, on a data folder whose database the first run made (the fresh
// folder's creation and migration are in the first iteration only).
void BM_Doctor(benchmark::State& state) {
  const mirbex::common::testing::TempDir tmp("mirbex-doctor-bench");
  const std::string data = (tmp.path / "data").string();
  std::vector<double> first_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    mirbex::app::testing::Child child({"--data-dir", data, "doctor"});
    if (!child.read_line_starting("ZareDo backend doctor")) state.SkipWithError("no banner");
    first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const std::string rest = child.read_all_stdout();
    if (child.wait_exit() != 0 || rest.find("Agents in catalog") == std::string::npos)
      state.SkipWithError("no report");
  }
  state.counters["first_line_p50_ms"] = percentile(first_ms, 0.5);
}
BENCHMARK(BM_Doctor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecOfBinTrue(benchmark::State& state) {
  for (auto _ : state) {
    McpChild child("", {}, "/bin/true");
    child.wait_exit();
  }
}
BENCHMARK(BM_ExecOfBinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
