// Stored MCP servers and connection tests at scale, over a real SQLite file:
// - GET /api/mcp/servers with 500 servers through a loopback server, as a
//   browser client reads it (every row opened, its transport masked, the
//   reply written); p50 and p99 per request;
// - restore_session_snapshot of a conversation with 50 servers whose URLs and
//   arguments carry masks, against those 50 stored servers;
// - 20 stdio connection tests at once, and one alone (each a python stand-in
//   process: start, initialize, tools/list, group killed and reaped);
// - one stdio connection test whose server lists 10,000 tools of about 1 KB
//   each (10 MB): time, and the peak resident memory it added.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/mcp/routes.hpp"
#include "mirbex/mcp/session_restore.hpp"
#include "smoke.hpp"

namespace {
namespace asio = boost::asio;
using namespace mirbex;

// The initializer runs during static initialization, before any benchmark starts, so messages
// below warning level add neither time nor noise to the measured runs.
const bool kQuietMcpBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// The bytes are fixed and count up from 11 (11, 12, 13 and so on), so each Store opens its
// repository with the same key.
common::DataKey bench_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 11);
  return key;
}

// Takes the list by value, so sorting leaves the caller's samples in their order. The index is cut
// down to a whole number, not interpolated: with 200 samples, 0.99 gives 0.99 * 199 = 197.01, so
// element 197, and 0.50 gives 99.5, so element 99. The list must hold at least one value, since
// size() - 1 wraps around at zero.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// Peak resident memory of the process in MiB since the last reset.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field reads like "VmHWM:   20480 kB". Six characters are the label, stod skips the
    // blanks and stops before the unit, and 20480 / 1024 gives 20 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
// The temporary stream closes at the end of the statement, so the write has reached the kernel
// before the next reading. Where the write is refused nothing is reported, and the peak stays that
// of the whole process so far.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Store {
  Store() {
    // A failed start throws here, so a constructed Store always holds an open database and a
    // repository and service over it.
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    repository = std::make_shared<db::SqliteMcpServerRepository>(*database, bench_key());
    config = std::make_shared<mcp::McpConfigService>(repository);
  }
  // `count` servers, half remote with a password and a secret header, half
  // stdio with a secret argument and environment values.
  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      db::CreateMcpServerParams p;
      p.name = "server-" + std::to_string(i);
      p.description = "a server for task " + std::to_string(i);
      if (i % 2 == 0) {
        p.transport_type = "http";
        p.transport_config = R"({"headers":{"Authorization":"Bearer tok-)" + std::to_string(100000 + i) +
                             R"("},"url":"https://u:pw-secret-)" + std::to_string(i) +
                             R"(@api.example.com/mcp?key=k-123456"})";
      } else {
        p.transport_type = "stdio";
        p.transport_config = R"({"args":["server.js","--api-key","sk-)" + std::to_string(100000 + i) +
                             R"("],"command":"node","env":{"API_TOKEN":"tok-0123456789","MODE":"fast"}})";
      }
      p.tools = R"([{"name":"echo","description":"Echoes","input_schema":{"type":"object"}}])";
      p.original_json = R"({"mcpServers":{"x":{"command":"node","env":{"API_TOKEN":"tok-0123456789"}}}})";
      if (!rt.block_on(repository->create(std::move(p)))) throw std::runtime_error("create failed");
    }
  }
  // Members are destroyed in reverse order: service, repository and database go before the
  // directory that holds the database file, and the runtime goes last. Keep dir above database for
  // that reason.
  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-mcp-bench"};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteMcpServerRepository> repository;
  std::shared_ptr<mcp::McpConfigService> config;
};

void BM_ListServersOverHttp(benchmark::State& state) {
  Store store;
  store.fill(500);
  auto tests = std::make_shared<mcp::connection_test::McpConnectionTestService>(nullptr, nullptr);
  auto router = std::make_shared<http::Router>();
  mcp::mcp_routes(router->group(mcp::McpRouterState{store.config, tests}));
  router->layer(http::error_envelope_layer());
  // Port 0 lets the system choose a free port, which is read back from the local endpoint below.
  auto server = std::move(*http::Server::bind(store.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
  server->start(router);
  const auto port = server->local_endpoint().port();
  http::testing::Connection connection(port);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each request is timed on its own, because the percentiles need single samples and the
    // library's loop gives only totals.
    const auto start = std::chrono::steady_clock::now();
    auto reply = connection.request("GET", "/api/mcp/servers", {}, {{"Host", "127.0.0.1"}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // SkipWithError does not leave the loop body. The rest of this round still runs and the loop
    // ends at its next check, so the list has a sample when the percentiles are taken.
    if (reply.status != 200) state.SkipWithError("list failed");
    bytes = reply.body.size();
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // The shutdown is awaited on the store's runtime, so it has to finish while the store is still
  // alive.
  store.rt.block_on(server->shutdown());
}
BENCHMARK(BM_ListServersOverHttp)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(200));

void BM_RestoreSessionSnapshotOf50(benchmark::State& state) {
  Store store;
  store.fill(50);
  std::vector<mcp::session_restore::SessionMcpServer> snapshot;
  for (int i = 0; i < 50; ++i) {
    using namespace api_types::agent_build_extra;
    SessionMcpTransport transport;
    if (i % 2 == 0) {
      // Only the secret parts are masked, and the rest of the URL matches the stored one character
      // for character. The header map is left empty, although the stored row has an Authorization
      // header.
      transport = SessionMcpHttp{"https://u:" + common::mask_secret("pw-secret-" + std::to_string(i)) +
                                     "@api.example.com/mcp?key=" + common::mask_secret("k-123456"),
                                 {}};
    } else {
      transport = SessionMcpStdio{
          "node", {"server.js", "--api-key", common::mask_secret("sk-" + std::to_string(100000 + i))}, {}};
    }
    // The id is made up here, while the name is the one fill() stored.
    snapshot.push_back({"id-" + std::to_string(i), "server-" + std::to_string(i), std::move(transport)});
  }
  std::size_t restored = 0;
  for (auto _ : state) {
    auto out =
        store.rt.block_on(mcp::session_restore::restore_session_snapshot(*store.repository, snapshot, "c"));
    benchmark::DoNotOptimize(out);
    restored = out.size();
  }
  state.counters["servers"] = static_cast<double>(restored);
}
BENCHMARK(BM_RestoreSessionSnapshotOf50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));

// The script gets two arguments, the mode and the path of a record file, and no extra environment
// values. The benchmarks here use the modes "normal" and "big-list".
mcp::McpServerTransport stand_in(const std::string& mode, const std::string& record) {
  return mcp::McpStdio{
      "python3", {std::string(MIRBEX_MCP_TEST_FIXTURES) + "/stand_in_server.py", mode, record}, {}};
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// A reference to the caller's temporary path string could dangle.
asio::awaitable<void> run_tests(std::shared_ptr<mcp::connection_test::McpConnectionTestService> service,
                                int count, std::string record, std::shared_ptr<int> passed) {
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, service->test_connection_with_runtime_scope({}, {}, {}),
                                     asio::deferred));
  // Deferred operations do not start when they are pushed. The group starts them all together,
  // which is what puts the tests in flight at once. The vector needs one element type, which the
  // decltype above names without running the call.
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) {
    ops.push_back(asio::co_spawn(
        executor, service->test_connection_with_runtime_scope("s", stand_in("normal", record), {}),
        asio::deferred));
  }
  // wait_for_all lets every test run to its end, where another condition could cancel the rest
  // after the first.
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Only this coroutine touches the count, after the whole group is done, and block_on returns
  // before the next round, so it needs no lock.
  for (const auto& r : results) *passed += r.success ? 1 : 0;
}

// state.range(0) tests at once: 20, and 1 to compare with.
void BM_StdioTestsAtOnce(benchmark::State& state) {
  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-mcp-bench"};
  auto service = std::make_shared<mcp::connection_test::McpConnectionTestService>(nullptr, nullptr);
  auto passed = std::make_shared<int>(0);
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) rt.block_on(run_tests(service, count, (dir.path / "record").string(), passed));
  // The count adds up over all rounds, hence the division: 5 rounds of 20 passing tests give 100 /
  // 5 = 20. A value below the argument means that some tests did not pass.
  state.counters["passed_per_run"] = static_cast<double>(*passed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StdioTestsAtOnce)
    ->Arg(1)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(5));

void BM_TenMegabyteToolsList(benchmark::State& state) {
  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-mcp-bench"};
  auto service = std::make_shared<mcp::connection_test::McpConnectionTestService>(nullptr, nullptr);
  double added = 0;
  std::size_t tools = 0;
  for (auto _ : state) {
    reset_peak_rss();
    // Right after the reset the peak equals the current resident size, so the later difference is
    // what this one test added. It covers this process only, not the python child.
    const double before = peak_rss_mib();
    auto result = rt.block_on(service->test_connection_with_runtime_scope(
        "big", stand_in("big-list", (dir.path / "record").string()), {}));
    // The largest growth of all rounds is kept, because later rounds can reuse memory the
    // allocator still holds and show less. Growths of 55 and then 10 MiB report 55.
    added = std::max(added, peak_rss_mib() - before);
    // A result without a tool list counts as 0, so the counter shows whether the big list really
    // arrived.
    tools = result.tools ? result.tools->size() : 0;
  }
  state.counters["tools"] = static_cast<double>(tools);
  state.counters["peak_rss_added_mib"] = added;
}
BENCHMARK(BM_TenMegabyteToolsList)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(5));

}  // namespace
