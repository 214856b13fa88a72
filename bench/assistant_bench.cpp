// The assistant service at scale, over a real SQLite file:
// - GET /api/assistants with 1,000 user assistants and the 13 built-ins,
//   through a loopback server (two queries, decoding every row, the display
//   sort and the orphan clean-up per call); p50 and p99 per request;
// - an import of 500 items among those 1,000 (each item folds the id of
//   every assistant to refuse another spelling of a taken id);
// - the start-up storage bootstrap over 1,000 legacy rows and overrides
//   (built-ins written, legacy rows carried over, the mirror rewritten).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/assistant/routes.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex;

constexpr int kAssistants = 1000;

const bool kQuietAssistantBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// 1,000 legacy user rows with overrides, as an older version left them.
void fill_legacy_rows(db::Database& database) {
  auto fill = [](db::Connection& c) -> std::expected<void, db::DbError> {
    return c.execute_script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO assistants (id, name, description, preset_agent_type, enabled_skills, prompts, "
        "created_at, "
        "updated_at) SELECT printf('user-%04d', i), 'Assistant ' || i, 'helps with task ' || i, 'mirbex', "
        "'[\"docx\",\"xlsx\"]', '[\"first prompt\",\"second prompt\"]', i, i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, updated_at) "
        "SELECT printf('user-%04d', i), i % 7 <> 0, i % 5, CASE WHEN i % 3 = 0 THEN i END, i FROM n;");
  };
  if (auto done = database.with_transaction(fill); !done) throw std::runtime_error(done.error().to_string());
}

struct AssistantBenchFixture {
  fs::path dir;
  common::async::Runtime rt{2};
  std::optional<db::Database> database;
  std::shared_ptr<assistant::AssistantService> service;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  AssistantBenchFixture() {
    std::string tmpl = (fs::temp_directory_path() / "mirbex-assistant-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~AssistantBenchFixture() {
    if (server) rt.block_on(server->shutdown());
    service.reset();
    if (database) database->close();
    fs::remove_all(dir);
  }

  // A fresh database (and work folder) named `name`, legacy rows in it.
  void open(const std::string& name) {
    if (database) database->close();
    auto opened = db::init_database_staged(dir / name / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    fill_legacy_rows(*database);
    auto deps = assistant::AssistantServiceDeps::over_sqlite(
        *database, std::nullopt,
        std::make_shared<const assistant::BuiltinAssistantRegistry>(
            assistant::BuiltinAssistantRegistry::load_embedded()));
    assistant::AssistantServiceOptions options;
    options.executor = rt.executor();
    service = std::make_shared<assistant::AssistantService>(*database, std::move(deps), dir / name,
                                                            std::move(options));
  }

  void bootstrap() {
    auto done = rt.block_on(service->bootstrap_assistant_storage());
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  void serve() {
    auto router = std::make_shared<http::Router>();
    assistant::assistant_routes(router->group(assistant::AssistantRouterState{service}));
    router->layer(http::error_envelope_layer());
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_ListAssistantsOverHttp(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("list");
  f.bootstrap();
  f.serve();
  http::testing::Connection client(f.port);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = client.request("GET", "/api/assistants");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.status != 200) state.SkipWithError("the list failed");
    bytes = reply.body.size();
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListAssistantsOverHttp)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_ListAssistantsInTheService(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("service-list");
  f.bootstrap();
  for (auto _ : state) {
    auto listed = f.rt.block_on(f.service->list());
    if (!listed || listed->size() != kAssistants + 13) state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_ListAssistantsInTheService)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Import500Items(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("import");
  f.bootstrap();
  int round = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    api_types::assistant::ImportAssistantsRequest request;
    for (int i = 0; i < 500; ++i) {
      api_types::assistant::CreateAssistantRequest item;
      item.id = "import-" + std::to_string(round) + "-" + std::to_string(i);
      item.name = "Imported " + std::to_string(i);
      item.preset_agent_type = "mirbex";
      item.enabled_skills = std::vector<std::string>{"docx"};
      request.assistants.push_back(std::move(item));
    }
    ++round;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto result = f.rt.block_on(f.service->import(std::move(request)));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || result->imported != 500) state.SkipWithError("the import failed");
    state.PauseTiming();
    // Back to 1,000 assistants for the next round.
    (void)f.database->execute("DELETE FROM assistants WHERE id LIKE 'import-%'");
    (void)f.database->execute("DELETE FROM assistant_definitions WHERE assistant_key LIKE 'import-%'");
    state.ResumeTiming();
  }
  state.counters["ms_per_item"] = seconds * 1000 / (500.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Import500Items)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BootstrapOver1000LegacyRows(benchmark::State& state) {
  AssistantBenchFixture f;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.open("boot-" + std::to_string(round++));
    state.ResumeTiming();
    f.bootstrap();
  }
}
BENCHMARK(BM_BootstrapOver1000LegacyRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
