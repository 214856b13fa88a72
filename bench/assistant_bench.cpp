// The assistant service at scale, over a real SQLite file:
// - GET /api/assistants with 1,000 user assistants and the 13 built-ins,
//   through a loopback server (two queries, decoding every row, the display
//   sort and the orphan clean-up per call); p50 and p99 per request;
// - an import of as many items as one import may hold (256) among those
//   1,000 (each item folds the id of every assistant to refuse another
//   spelling of a taken id);
// - the start-up storage bootstrap over 1,000 legacy rows and overrides
//   (built-ins written, legacy rows carried over, the mirror rewritten);
// - the export of one assistant and the delete of one, with 1,000 rule files
//   in the rule folder and 100 marketplace install records (each localized
//   file of the assistant costs an ownership look-up, the folder is listed
//   once per export or removal).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex;

// The SQL in fill_legacy_rows spells out its own 1000, so this constant only feeds the size check
// in BM_ListAssistantsInTheService. Change both together, or that check fails.
constexpr int kAssistants = 1000;

// The lambda runs while the program's globals are initialised, before main, so log lines below the
// warning level neither clutter the report nor add their cost to the timings.
const bool kQuietAssistantBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// 1,000 legacy user rows with overrides, as an older version left them.
void fill_legacy_rows(db::Database& database) {
  // The overrides vary by row number so that the list has mixed states to decode and sort. Row 21
  // becomes user-0021, disabled (21 % 7 is 0), with sort order 1 (21 % 5) and last used at 21 (21
  // % 3 is 0). Row 22 is enabled, with sort order 2 and a NULL last use. Each sort order is shared
  // by 200 rows, so the order needs a tie-break.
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

// The state a benchmark runs on. Call open first, then bootstrap, then serve if HTTP is wanted,
// since each uses what the one before it made. Failures in these steps are thrown, because no
// measurement makes sense after them.
struct AssistantBenchFixture {
  fs::path dir;
  common::async::Runtime rt{2};
  std::optional<db::Database> database;
  std::shared_ptr<assistant::AssistantService> service;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  AssistantBenchFixture() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal. Each fixture gets a folder of its own this way.
    std::string tmpl = (fs::temp_directory_path() / "mirbex-assistant-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~AssistantBenchFixture() {
    // Tear-down goes from the user to the used: the server stops while the runtime can still run
    // its shutdown, then the service is released, then the database is closed, and only then is
    // the folder with its files deleted. The server is null in benchmarks that never call serve.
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
    // The rows go in by plain SQL before any service exists, so the next bootstrap finds them as
    // legacy data still to be carried over.
    fill_legacy_rows(*database);
    auto deps = assistant::AssistantServiceDeps::over_sqlite(
        *database, std::nullopt,
        std::make_shared<const assistant::BuiltinAssistantRegistry>(
            assistant::BuiltinAssistantRegistry::load_embedded()));
    assistant::AssistantServiceOptions options;
    options.executor = rt.executor();
    // The work folder is the one that holds the database file; fill_rule_files_and_installs builds
    // the same path from the same name.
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
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // number is known only after the bind and is read back from the local endpoint below.
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
};

// Nearest-rank percentile, with p from 0 to 1. The vector is taken by value because sorting would
// otherwise reorder the caller's samples. With 300 samples and p = 0.99 the index is 0.99 * 299 +
// 0.5 = 296.51, cut to 296, which leaves three slower samples above it.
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
  // Declared after the fixture, so it is destroyed first and the client is gone before the server
  // shuts down.
  http::testing::Connection client(f.port);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each request is timed by hand because the percentiles need single samples, while the
    // benchmark's own figure is an average over the iterations.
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
BENCHMARK(BM_ListAssistantsOverHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(300));

// The same list without router, socket or client; set against BM_ListAssistantsOverHttp it shows
// what the HTTP side costs.
void BM_ListAssistantsInTheService(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("service-list");
  f.bootstrap();
  for (auto _ : state) {
    auto listed = f.rt.block_on(f.service->list());
    // 1,013 entries are expected: the legacy rows plus the built-ins. The 13 must follow any
    // change in the number of embedded built-ins.
    if (!listed || listed->size() != kAssistants + 13) state.SkipWithError("the list failed");
  }
}
BENCHMARK(BM_ListAssistantsInTheService)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));

// As many items as one import may hold.
constexpr int kImported = 256;

void BM_ImportAWholeList(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("import");
  f.bootstrap();
  int round = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    api_types::assistant::ImportAssistantsRequest request;
    // The round number is part of each id (import-0-0, import-1-0), so no round asks for an id
    // that an earlier one used. The request is built anew each time because the import consumes it
    // by move.
    for (int i = 0; i < kImported; ++i) {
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
    // A partly accepted list counts as a failure too, since the time per item divides by the full
    // 256.
    if (!result || result->imported != kImported) {
      state.SkipWithError("the import failed");
      break;
    }
    // The clean-up stays outside the measured time. Its pattern matches the ids of any round and
    // leaves the user-... rows alone.
    state.PauseTiming();
    // Back to 1,000 assistants for the next round.
    (void)f.database->execute("DELETE FROM assistants WHERE id LIKE 'import-%'");
    (void)f.database->execute("DELETE FROM assistant_definitions WHERE assistant_key LIKE 'import-%'");
    state.ResumeTiming();
  }
  // Three rounds taking 0.768 s together give 768 ms over 768 items, so 1 ms per item.
  state.counters["ms_per_item"] =
      seconds * 1000 / (static_cast<double>(kImported) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ImportAWholeList)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(3));

void BM_BootstrapOver1000LegacyRows(benchmark::State& state) {
  AssistantBenchFixture f;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name per round gives a new database, because a second bootstrap of the same one would
    // find its legacy rows already carried over. Opening and filling it is not timed.
    f.open("boot-" + std::to_string(round++));
    state.ResumeTiming();
    f.bootstrap();
  }
}
BENCHMARK(BM_BootstrapOver1000LegacyRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3));

// 1,000 rule files (two locales of the first 500 assistants) and 100
// marketplace install records.
void fill_rule_files_and_installs(AssistantBenchFixture& f, const std::string& name) {
  // The name must be the one given to open, or the files land outside the service's work folder.
  const auto rules = f.dir / name / "assistant-rules";
  fs::create_directories(rules);
  for (int i = 1; i <= 500; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "user-%04d", i);
    for (const char* locale : {"en-US", "zh-CN"}) {
      std::ofstream(rules / (std::string(id) + "." + locale + ".md"))
          << "Rules of " << id << " in " << locale << "\n";
    }
  }
  // The keys run from store-item-001 to store-item-100, so no record belongs to a user-...
  // assistant that the benchmarks export or delete.
  auto installs = [](db::Connection& c) -> std::expected<void, db::DbError> {
    return c.execute_script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
        "tier, "
        "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
        "updated_at, status, rule_locales) SELECT 'assistant', printf('item-%03d', i), "
        "printf('store-item-%03d', "
        "i), '1.0.0', 'aa', 1, 'community', 'a', 'A', 1, 1, 1, 1, 1, 'active', 'en-US,zh-CN' FROM n;");
  };
  if (auto done = f.database->with_transaction(installs); !done)
    throw std::runtime_error(done.error().to_string());
}

void BM_ExportAmong1000RuleFiles(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("export");
  f.bootstrap();
  fill_rule_files_and_installs(f, "export");
  std::size_t bytes = 0;
  for (auto _ : state) {
    api_types::assistant_package::ExportAssistantPackageRequest request;
    request.author_name = "Ann";
    // Exporting leaves the assistant in place, so one id serves every iteration. user-0001 is
    // among the first 500 and therefore has rule files in both locales.
    auto exported = f.rt.block_on(f.service->export_package("user-0001", std::move(request)));
    if (!exported) {
      state.SkipWithError(exported.error().to_string().c_str());
      break;
    }
    bytes = exported->bytes.size();
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportAmong1000RuleFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));

void BM_DeleteAmong1000RuleFiles(benchmark::State& state) {
  AssistantBenchFixture f;
  f.open("delete");
  f.bootstrap();
  fill_rule_files_and_installs(f, "delete");
  int next = 1;
  for (auto _ : state) {
    char id[24];
    // A deleted assistant cannot be deleted again, so each iteration takes the next id.
    std::snprintf(id, sizeof id, "user-%04d", next++);
    auto deleted = f.rt.block_on(f.service->delete_assistant(id));
    if (!deleted) {
      state.SkipWithError(deleted.error().to_string().c_str());
      break;
    }
  }
}
// The count must stay at 500 or below: later ids have no rule files, and past 1,000 there is no
// assistant left to delete.
BENCHMARK(BM_DeleteAmong1000RuleFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100));

}  // namespace
