// Engine tools: Glob over a generated tree of 250,000 files, Read of a
// 200 MB file (time and peak memory), compaction of 100 KB of terminal,
// repeated-line and JSON output, and MCP stdio round trips and a 10 MB
// tools/list against a small local server.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "mirbex/engine_compact/compact.hpp"
#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirbex;

fs::path bench_root() {
  static const fs::path root = [] {
    auto p = fs::temp_directory_path() / ("mirbex-tools-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("mirbex-tools-bench-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return root;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// 250,000 files: 500 folders of 500 files, five of them named needle_*.rs.
const fs::path& glob_tree() {
  static const fs::path root = [] {
    const fs::path dir = bench_root() / "tree";
    for (int d = 0; d < 500; ++d) {
      const fs::path sub = dir / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 500; ++f) {
        const std::string name = (d % 100 == 0 && f == 0) ? "needle_" + std::to_string(d) + ".rs"
                                                          : "f" + std::to_string(f) + ".txt";
        std::ofstream(sub / name) << "";
      }
    }
    return dir;
  }();
  return root;
}

void BM_GlobBudgetedScan(benchmark::State& state) {
  const fs::path& root = glob_tree();
  std::size_t matches = 0;
  bool budget_hit = false;
  for (auto _ : state) {
    auto outcome = engine_tools::scan_bounded("**/needle_*.rs", root, 100, 200000, std::chrono::seconds(15));
    matches = outcome->matches.size();
    budget_hit = outcome->budget_hit;
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["budget_hit"] = budget_hit ? 1 : 0;
}
BENCHMARK(BM_GlobBudgetedScan)->Unit(benchmark::kMillisecond);

void BM_GlobWholeTree(benchmark::State& state) {
  const fs::path& root = glob_tree();
  for (auto _ : state) {
    auto outcome = engine_tools::scan_bounded("**/needle_*.rs", root, 100, 1000000, std::chrono::seconds(60));
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["entries"] = 250500;
}
BENCHMARK(BM_GlobWholeTree)->Unit(benchmark::kMillisecond);

// 200 MB of 100-byte lines.
const fs::path& big_file() {
  static const fs::path file = [] {
    const fs::path path = bench_root() / "big.txt";
    std::ofstream out(path, std::ios::binary);
    std::string line(99, 'r');
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 10000; ++i) block += line;
    for (int i = 0; i < 200; ++i) out << block;
    return path;
  }();
  return file;
}

void read_window_bench(benchmark::State& state, std::uint64_t offset, std::uint64_t limit) {
  const fs::path& file = big_file();
  const engine_tools::ReadTool read;
  const double before = peak_rss_mb();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = read.run(Json{{"file_path", file.string()}, {"offset", offset}, {"limit", limit}});
    bytes = out.content.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200 * 1000 * 1000);
}

void BM_Read200MbLastLines(benchmark::State& state) { read_window_bench(state, 1999900, 100); }
BENCHMARK(BM_Read200MbLastLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read200MbFirstLines(benchmark::State& state) { read_window_bench(state, 0, 2000); }
BENCHMARK(BM_Read200MbFirstLines)->Unit(benchmark::kMillisecond);

std::string ansi_output() {
  std::string out;
  for (int i = 0; out.size() < 100000; ++i) {
    out +=
        "\x1b[32m   Compiling\x1b[0m crate-" + std::to_string(i) + " v0.1." + std::to_string(i % 7) + "\r\n";
    if (i % 5 == 0) out += "progress 10%\rprogress 50%\rprogress 100%\n\n\n";
  }
  return out;
}

std::string json_output() {
  Json rows = Json::array();
  for (int i = 0; common::json::to_text(rows).size() < 100000; ++i) {
    rows.push_back(
        Json{{"id", i}, {"name", "item " + std::to_string(i)}, {"score", i * 0.5}, {"ok", i % 2 == 0}});
  }
  return rows.dump(2);
}

void BM_CompactAnsiFull(benchmark::State& state) {
  const std::string text = ansi_output();
  std::size_t out_size = 0;
  for (auto _ : state)
    out_size = engine_compact::compact_output(text, engine_compact::CompactionLevel::Full).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompactAnsiFull)->Unit(benchmark::kMicrosecond);

void BM_CompactJsonFull(benchmark::State& state) {
  const std::string text = json_output();
  std::size_t out_size = 0;
  for (auto _ : state)
    out_size = engine_compact::compact_output(text, engine_compact::CompactionLevel::Full).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_CompactJsonFull)->Unit(benchmark::kMicrosecond);

void BM_ToonJson(benchmark::State& state) {
  const std::string text = json_output();
  std::size_t out_size = 0;
  for (auto _ : state) out_size = engine_compact::compact_output_toon(text).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(text.size());
}
BENCHMARK(BM_ToonJson)->Unit(benchmark::kMicrosecond);

engine_mcp::McpServerConfig fake_server(const char* mode) {
  engine_mcp::McpServerConfig config;
  config.command = "python3";
  config.args = std::vector<std::string>{
      std::string(MIRBEX_SOURCE_ROOT) + "/components/mirbex-engine-mcp/tests/fixtures/fake_mcp_server.py",
      mode};
  return config;
}

// Runs `work` on `io` until it finishes (the transports' readers keep the
// context busy, so it never runs out of work).
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

void BM_McpStdioRoundTrip(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"fake", fake_server("normal")}}));
  if (manager->server_names().empty()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  for (auto _ : state) {
    auto result = run_on(io, manager->call_tool("fake", "echo", Json{{"n", 1}}));
    if (!result.has_value()) state.SkipWithError("call failed");
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  manager.reset();
  io.poll();
}
BENCHMARK(BM_McpStdioRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_McpConnect10MbToolsList(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t tools = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto manager = run_on(io, engine_mcp::McpManager::connect_all({{"big", fake_server("big-list")}}));
    tools = manager->all_tools().size();
    manager.reset();
    io.poll();
  }
  state.counters["tools"] = static_cast<double>(tools);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_McpConnect10MbToolsList)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
