// Agent-tool detection and batch import, over a real SQLite file:
// - GET-agent-configs work (McpSyncService::get_agent_configs) with four
//   stand-in tools installed (claude, gemini, qwen, codex: each a shell
//   script printing its listing) and 20 stored servers: one request alone,
//   and three at once (they queue on the sync lock, so the batch takes about
//   three times one request);
// - a batch import of as many definitions as one import may hold (256) into
//   an empty table, as a trusted caller, and the same again over the written
//   rows as a browser caller
//   (the check pass reads every row first).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/mcp/service.hpp"
#include "mirbex/mcp/sync_service.hpp"
#include "smoke.hpp"

namespace {
namespace asio = boost::asio;
using namespace mirbex;

const bool kQuietAgentsBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

common::DataKey bench_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 5);
  return key;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A home with four stand-in tools on PATH, set before any thread starts.
struct Tools {
  common::testing::TempDir dir{"mirbex-agents-bench"};
  Tools() {
    const auto bin = dir.path / "bin";
    const auto stage = dir.path / "stage";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(stage);
    std::string listing;
    for (int i = 0; i < 10; ++i)
      listing += "\xe2\x9c\x93 server-" + std::to_string(i) + ": npx -y pkg-" + std::to_string(i) +
                 " (stdio) - Connected\n";
    for (const char* tool : {"claude", "gemini", "qwen", "codex"}) {
      std::filesystem::copy_file(std::string(MIRBEX_MCP_TEST_FIXTURES) + "/agent_tool.sh", bin / tool);
      write(stage / (std::string(tool) + ".out"), listing);
    }
    std::string claude;
    for (int i = 0; i < 10; ++i) claude += "s" + std::to_string(i) + ": npx -y p - \xe2\x9c\x93 Connected\n";
    write(stage / "claude.out", claude);
    write(stage / "codex.out", R"([{"name":"a","transport":{"command":"run","args":["x"]}}])");
    ::setenv("HOME", (dir.path / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    ::setenv("MIRBEX_TOOL_STAGE", stage.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
};

Tools& tools() {
  static Tools instance;
  return instance;
}

struct Store {
  common::testing::TempDir dir{"mirbex-agents-bench-db"};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteMcpServerRepository> repository;
  std::shared_ptr<mcp::McpConfigService> config;
  Store() {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    repository = std::make_shared<db::SqliteMcpServerRepository>(*database, bench_key());
    config = std::make_shared<mcp::McpConfigService>(repository);
  }
};

std::vector<api_types::mcp::ImportMcpServerRequest> definitions(int count) {
  std::vector<api_types::mcp::ImportMcpServerRequest> items;
  for (int i = 0; i < count; ++i) {
    api_types::mcp::ImportMcpServerRequest item;
    item.name = "server-" + std::to_string(i);
    item.transport = api_types::mcp::McpStdioTransport{
        "npx", {"-y", "pkg-" + std::to_string(i)}, {{"TOKEN", "secret-value-" + std::to_string(i)}}};
    items.push_back(std::move(item));
  }
  return items;
}

void BM_AgentConfigs(benchmark::State& state) {
  tools();
  const int at_once = static_cast<int>(state.range(0));
  common::async::Runtime rt{2};
  Store store;
  rt.block_on(store.config->batch_import(definitions(20)));
  mcp::McpSyncService sync(mcp::default_adapters(store.repository));
  std::size_t tools_seen = 0;
  for (auto _ : state) {
    auto one = [&]() -> asio::awaitable<void> {
      auto listed = co_await sync.get_agent_configs();
      tools_seen = listed.size();
    };
    auto batch = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (at_once == 1) {
        co_await one();
      } else {
        co_await (one() && one() && one());
      }
    };
    rt.block_on(batch());
  }
  state.counters["tools"] = static_cast<double>(tools_seen);
  state.counters["requests"] = at_once;
}
BENCHMARK(BM_AgentConfigs)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(5));

// As many definitions as one import may hold.
constexpr int kImported = 256;

void BM_BatchImportAWholeList(benchmark::State& state) {
  const bool browser = state.range(0) == 1;
  common::async::Runtime rt{2};
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    if (browser) rt.block_on(store.config->batch_import(definitions(kImported)));
    auto items = definitions(kImported);
    state.ResumeTiming();
    auto written = rt.block_on(store.config->batch_import_as(
        std::move(items), browser ? mcp::CallerKind::Client : mcp::CallerKind::Local));
    if (!written || written->size() != static_cast<std::size_t>(kImported)) {
      state.SkipWithError("the import failed");
      break;
    }
  }
  state.counters["servers"] = static_cast<double>(kImported);
}
BENCHMARK(BM_BatchImportAWholeList)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(3));

}  // namespace
