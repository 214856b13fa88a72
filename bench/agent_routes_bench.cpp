// The agent routes at scale, over a real SQLite file and a loopback server:
// - GET /api/agents with 200 agents, as a browser client reads it (every
//   agent's environment and arguments masked, the reply written); p50 and
//   p99 per request;
// - GET /api/token-usage/summary over 1,000,000 ledger rows, whole and for the
//   newest tenth;
// - GET /api/token-usage/records: the first page and a page deep in the
//   ledger, over the same rows.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/ai_agent/routes/agent_routes.hpp"
#include "mirbex/ai_agent/routes/token_usage_routes.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "smoke.hpp"

namespace {
namespace asio = boost::asio;
using namespace mirbex;

// Set during static initialization, before main, so info and debug lines are not written while
// requests are timed.
const bool kQuietAgentRoutesBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// The agent repository, the provider repository and the service each get their key from a separate
// call, so it must come out the same every time.
common::DataKey agent_bench_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 29);
  return key;
}

// Sorts its own copy, so the caller's order is kept. The rank is cut down to a whole index: for
// p99 of 200 values, 0.99 * 199 = 197.01 gives index 197. Needs at least one value, since size() -
// 1 would wrap on an empty vector.
double agent_bench_percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One keep-alive connection: a request, then the reply's head and body
// (content-length framed, as the server writes JSON replies).
class KeepAliveClient {
 public:
  explicit KeepAliveClient(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The status; the body is left in `body`.
  int get(const std::string& target, bool browser) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (browser) request += "x-mirbex-client: bench\r\n";
    request += "\r\n";
    asio::write(socket_, asio::buffer(request));
    // read_until can take in more than the head. head_end counts only up to and including the
    // blank line; what follows it in buffer_ is the start of the body.
    const std::size_t head_end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end);
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Header names ignore case, so the search runs on the lowered copy, whose offsets match
    // `head`. 15 is the length of "content-length:". Without the header the body counts as empty.
    if (const auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    // Only the missing part is read: with a length of 2,000 and 500 bytes buffered, 1,500. Asking
    // for more would block on a connection that stays open.
    if (buffer_.size() < length) {
      const std::size_t missing = length - buffer_.size();
      std::string rest(missing, '\0');
      asio::read(socket_, asio::buffer(rest));
      buffer_ += rest;
    }
    body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    // The three status digits start at offset 9, after "HTTP/1.1 ".
    return std::stoi(head.substr(9, 3));
  }
  std::string body;

 private:
  // Declared before socket_, which is constructed on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// A folder of its own under the system's temporary folder, removed at the end.
struct BenchFolder {
  BenchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mirbex-agent-routes-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Used in a fixed order: construct, fill the tables through exec() or `agents`, call serve(), then
// connect clients to `port`.
struct AgentRoutesBench {
  AgentRoutesBench() {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    agents = std::make_shared<db::SqliteAgentMetadataRepository>(*database, agent_bench_key());
    registry = ai_agent::AgentRegistry::create(rt.executor(), agents);
  }
  // The shutdown needs the runtime, which is still alive here. `server` is null if serve() never
  // got as far as binding.
  ~AgentRoutesBench() {
    if (server) rt.block_on(server->shutdown());
  }
  void exec(const std::string& sql) {
    auto done = database->with_connection([&](db::Connection& c) { return c.execute_script(sql); });
    if (!done) throw std::runtime_error(done.error().to_string());
  }
  // Hydrating here, not in the constructor, lets the registry load the rows a benchmark has
  // written in between.
  void serve() {
    if (!rt.block_on(registry->hydrate())) throw std::runtime_error("hydrate failed");
    ai_agent::AgentServiceDeps deps;
    deps.registry = registry;
    deps.repository = agents;
    deps.data_key = agent_bench_key();
    deps.data_dir = dir.path;
    auto service = ai_agent::AgentService::create(std::move(deps));
    auto router = std::make_shared<http::Router>();
    auto authentication = auth::auth_layer(auth::AuthState{nullptr, nullptr, true});
    ai_agent::agent_routes(
        router->group(ai_agent::AgentRouterState{registry, service}).layer(authentication));
    ai_agent::token_usage_routes(
        router
            ->group(ai_agent::TokenUsageRouterState{
                std::make_shared<db::SqliteTokenUsageRepository>(*database),
                std::make_shared<db::SqliteProviderRepository>(*database, agent_bench_key()),
                std::make_shared<const std::string>("bench-token")})
            .layer(authentication));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port, which is read back below for the clients.
    server = std::move(*http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    server->start(router);
    port = server->local_endpoint().port();
  }

  // Members are destroyed from the bottom up: the server, registry and repository go before the
  // database, the folder after it, and the runtime last.
  common::async::Runtime rt{2};
  BenchFolder dir;
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteAgentMetadataRepository> agents;
  std::shared_ptr<ai_agent::AgentRegistry> registry;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

// The timed span runs from building the request to having the whole body; connecting is outside
// it, but the first request counts like the others. The percentiles need at least one iteration.
void measure(benchmark::State& state, KeepAliveClient& client, const std::string& target) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = client.get(target, true);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) state.SkipWithError("request failed");
    bytes = client.body.size();
  }
  state.counters["p50_ms"] = agent_bench_percentile(ms, 0.50);
  state.counters["p99_ms"] = agent_bench_percentile(ms, 0.99);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ListAgentsOverHttp(benchmark::State& state) {
  AgentRoutesBench bench;
  bench.exec("DELETE FROM agent_metadata");
  for (int i = 0; i < 200; ++i) {
    db::UpsertAgentMetadataParams row;
    row.id = "agent-" + std::to_string(i);
    row.name = "Agent " + std::to_string(i);
    row.agent_type = i % 10 == 0 ? "mirbex" : "acp";
    row.agent_source = "custom";
    row.command = "python3";
    row.args = R"(["agent.py","--api-key","sk-)" + std::to_string(100000 + i) + R"(","--model","m"])";
    row.env = R"([{"name":"OPENAI_API_KEY","value":"sk-secret-)" + std::to_string(100000 + i) +
              R"("},{"name":"HTTPS_PROXY","value":"http://proxy:3128"},{"name":"MODE","value":"fast"}])";
    row.sort_order = i;
    if (!bench.rt.block_on(bench.agents->upsert(std::move(row)))) throw std::runtime_error("upsert failed");
  }
  bench.serve();
  // Declared after `bench`, so the connection closes before the server is shut down.
  KeepAliveClient client(bench.port);
  measure(state, client, "/api/agents");
}
BENCHMARK(BM_ListAgentsOverHttp)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(200));

// One ledger of 1,000,000 rows (10,000 in the smoke run) over 40 (provider,
// model) groups, one row a second, shared by the usage benchmarks. It lives
// until the program ends; its folder is removed then.
AgentRoutesBench& usage_ledger() {
  // Built on first use and never deleted, so neither its destructor nor BenchFolder's runs; the
  // exit handler removes the folder instead.
  static AgentRoutesBench* bench = [] {
    auto* b = new AgentRoutesBench();
    // Static, so that the handler can use it without a capture, which atexit's plain function
    // pointer rules out. It is constructed before the handler is registered and therefore
    // destroyed after the handler has run.
    static const std::filesystem::path folder = b->dir.path;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    const int rows = mirbex::bench::measured_or_smoke(1'000'000, 10'000);
    // The recursion yields i from 0 to rows - 1. As 8 and 5 share no factor, i % 8 and i % 5
    // together give 40 pairs: row 13 is prov-5 with model-3, 13 seconds after the first row.
    b->exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows - 1) +
            ") "
            "INSERT INTO token_usage (conversation_id, provider_id, provider_name, model, input_tokens, "
            "output_tokens, cache_creation_tokens, cache_read_tokens, created_at) "
            "SELECT 'conv-' || (i % 500), 'prov-' || (i % 8), 'Provider ' || (i % 8), 'model-' || (i % 5), "
            "i % 1000, i % 700, i % 3, i % 11, 1700000000000 + i * 1000 FROM n; COMMIT;");
    b->serve();
    return b;
  }();
  return *bench;
}

void BM_UsageSummaryOf1M(benchmark::State& state, const std::string& query) {
  auto& bench = usage_ledger();
  KeepAliveClient client(bench.port);
  measure(state, client, "/api/token-usage/summary" + query);
}
BENCHMARK_CAPTURE(BM_UsageSummaryOf1M, whole, std::string())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(20));
// The start lies 900,000 seconds after the first row, so of the full ledger rows 900,000 to
// 999,999 fall in the range. The smoke ledger ends before it.
BENCHMARK_CAPTURE(BM_UsageSummaryOf1M, newest_tenth, std::string("?start=1700900000000"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(20));

void BM_UsageRecordsPageOf1M(benchmark::State& state, const std::string& query) {
  auto& bench = usage_ledger();
  KeepAliveClient client(bench.port);
  measure(state, client, "/api/token-usage/records" + query);
}
BENCHMARK_CAPTURE(BM_UsageRecordsPageOf1M, first_page, std::string())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(200));
// A page of 100 records behind 900,000 others. With 20 requests p99_ms is index 18, the second
// slowest.
BENCHMARK_CAPTURE(BM_UsageRecordsPageOf1M, offset_900000, std::string("?limit=100&offset=900000"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(20));

}  // namespace
