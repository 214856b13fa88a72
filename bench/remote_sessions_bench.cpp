// A paired phone's session calls through the application's adapters, over a
// real database file:
// - a send (claim, then the commit that stores the message and its
//   idempotency record and starts the turn) to one of 100 conversations in
//   turn: p50 and p99 of the claim, the commit and both, in microseconds;
// - the session listing over 10,000 conversations of which 99 % phones may
//   not see (team, chat-platform and another user's conversations): the
//   first page of 50 and the walk over every page, with the 100 visible
//   ones spread evenly (arg 0) or all older than the hidden ones (arg 1);
// - a creation (claim and commit) from a built-in assistant, a provider's
//   model and an allow-listed workspace, without and with a first message:
//   p50 and p99 in microseconds.
// The turns started find no agent and end at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "mirbex/assistant/builtin.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/system/provider.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "remote_ports_bench_fixture.hpp"
#include "adapters/tunnel/catalog.hpp"
#include "smoke.hpp"

namespace {

namespace tunnel_adapters = mirbex::app::tunnel_adapters;
namespace bench = tunnel_adapters::bench;
namespace remote = mirbex::tunnel::remote;
using Clock = std::chrono::steady_clock;

// The double-based duration keeps the fraction: 1,500 ns comes out as 1.5, where an integer count
// would give 1.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_Send100Conversations(benchmark::State& state) {
  constexpr int kConversations = 100;
  bench::PortsBench f;
  std::vector<bench::Row> rows;
  // Gives the ids c1000 to c1099 with updated_at from 1 to 100, so no two rows tie on their time.
  for (int i = 0; i < kConversations; ++i)
    rows.push_back({.id = "c" + std::to_string(1000 + i), .updated_at = 1 + i});
  f.insert(rows);
  auto& ports = f.ports();
  std::vector<double> claims;
  std::vector<double> commits;
  std::vector<double> totals;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The conversations are taken in turn: n = 0 gives c1000, n = 99 gives c1099 and n = 100 gives
    // c1000 again.
    const std::string id = "c" + std::to_string(1000 + n % kConversations);
    ++n;
    // A conversation comes round again after 100 sends, so its earlier turn has to be over first.
    // This wait is made while the timing is paused, and a turn that does not end stops the
    // benchmark.
    if (!f.wait_free(id)) {
      state.SkipWithError("a turn did not end");
      return;
    }
    // The claim's commit argument is prepared before the timing resumes, so its cost is in none of
    // the figures.
    auto commit = f.claim(7);
    state.ResumeTiming();
    const auto begin = Clock::now();
    // claim_send only claims; the receipt carries the commit as a second piece of work, which runs
    // when it is handed to f.run below. Timing the two runs apart is what separates the claim from
    // the commit.
    auto receipt = f.run(ports.claim_send(id, "hello from the phone", commit));
    const auto claimed = Clock::now();
    if (!receipt) {
      state.SkipWithError("the claim failed");
      return;
    }
    // The commit is moved out of the receipt because it can be run once; receipt->commit must not
    // be used after this.
    auto done = f.run(std::move(receipt->commit));
    const auto end = Clock::now();
    if (!done) {
      state.SkipWithError("the commit failed");
      return;
    }
    claims.push_back(micros(claimed - begin));
    commits.push_back(micros(end - claimed));
    // Taken from the same three instants as the other two samples, so each total is exactly its
    // claim plus its commit.
    totals.push_back(micros(end - begin));
  }
  // The percentiles are taken over the samples of every iteration. The library's own time for the
  // benchmark is a mean and would hide the slow sends.
  state.counters["claim_p50_us"] = bench::percentile(claims, 0.50);
  state.counters["claim_p99_us"] = bench::percentile(claims, 0.99);
  state.counters["commit_p50_us"] = bench::percentile(commits, 0.50);
  state.counters["commit_p99_us"] = bench::percentile(commits, 0.99);
  state.counters["send_p50_us"] = bench::percentile(totals, 0.50);
  state.counters["send_p99_us"] = bench::percentile(totals, 0.99);
}
BENCHMARK(BM_Send100Conversations)
    ->Iterations(mirbex::bench::iterations(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// 10,000 conversations, 100 of them visible.
struct MostlyHidden {
  static constexpr int kConversations = 10'000;
  bench::PortsBench f;
  // updated_at rises with i, so low indexes are the oldest rows. With visible_oldest, a listing
  // that goes from newest to oldest has all 9,900 hidden rows ahead of the first visible one.
  explicit MostlyHidden(bool visible_oldest) {
    std::vector<bench::Row> rows;
    rows.reserve(kConversations);
    for (int i = 0; i < kConversations; ++i) {
      bench::Row row{.id = "c" + std::to_string(100000 + i), .updated_at = 1 + i};
      // Both layouts give 100 visible rows: indexes 0 to 99 when they are the oldest, or 0, 100,
      // 200 and so on up to 9,900 when they are spread.
      const bool visible = visible_oldest ? i < kConversations / 100 : i % 100 == 0;
      if (!visible) {
        // Each hidden row differs from a visible one in a single field, so each is hidden for one
        // reason alone. In both layouts the 9,900 hidden rows split evenly, 3,300 to each case;
        // index 1, for example, becomes a chat-platform row.
        switch (i % 3) {
          case 0:
            row.extra = R"({"teamId":"t1","slot_id":"s","role":"lead"})";
            break;
          case 1:
            row.source = "telegram";
            break;
          default:
            row.user = "someone-else";
            break;
        }
      }
      rows.push_back(std::move(row));
    }
    f.insert(rows);
  }
};

// Both databases are built on the first call, whichever is asked for, and are then shared by the
// two listing benchmarks. The callers fetch them before their timing loop, so the inserts are not
// timed, and a repeated run of a benchmark does not insert the rows again. The benchmarks must
// only read them.
MostlyHidden& mostly_hidden(bool visible_oldest) {
  static MostlyHidden spread(false);
  static MostlyHidden oldest(true);
  return visible_oldest ? oldest : spread;
}

void BM_SessionListFirstPage10kHidden99(benchmark::State& state) {
  auto& h = mostly_hidden(state.range(0) == 1);
  auto& ports = h.f.ports();
  std::size_t items = 0;
  for (auto _ : state) {
    // No cursor means the listing starts at its first page.
    auto page = h.f.run(ports.list(std::nullopt, 50));
    if (!page) {
      state.SkipWithError("the listing failed");
      return;
    }
    items = page->items.size();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_SessionListFirstPage10kHidden99)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionListAllPages10kHidden99(benchmark::State& state) {
  auto& h = mostly_hidden(state.range(0) == 1);
  auto& ports = h.f.ports();
  std::size_t items = 0;
  std::size_t pages = 0;
  for (auto _ : state) {
    // The counts start afresh in each iteration, so the counters describe one walk and not the sum
    // of all of them.
    items = 0;
    pages = 0;
    std::optional<std::string> cursor;
    for (;;) {
      auto page = h.f.run(ports.list(cursor, 50));
      if (!page) {
        state.SkipWithError("the listing failed");
        return;
      }
      items += page->items.size();
      ++pages;
      // Either sign ends the walk. Going on without a cursor would ask for the first page again
      // and the loop would never end.
      if (!page->more || !page->cursor) break;
      cursor = page->cursor;
    }
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_SessionListAllPages10kHidden99)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The create port's services: the built-in assistants, one provider with two
// models, one allow-listed workspace.
struct Creating {
  bench::PortsBench f;
  std::shared_ptr<mirbex::system::ProviderService> providers;
  std::shared_ptr<mirbex::assistant::AssistantService> assistants;
  std::shared_ptr<mirbex::tunnel::WorkspaceAllowList> list;
  std::string workspace_id;
  std::string assistant_id;
  std::string model_id;

  Creating() {
    namespace fs = std::filesystem;
    // The same key goes to the provider rows, the provider service, the assistant service and the
    // model key below, so that they all work on the same stored data.
    mirbex::common::DataKey data_key{};
    data_key.fill(3);
    auto provider_rows = std::make_shared<mirbex::db::SqliteProviderRepository>(*f.database, data_key);
    providers = std::make_shared<mirbex::system::ProviderService>(provider_rows, data_key);
    mirbex::api_types::provider::CreateProviderRequest provider;
    provider.id = "p1";
    provider.platform = "openai";
    provider.name = "Provider One";
    // A loopback address, so a call to this provider would not leave the machine.
    provider.base_url = "http://127.0.0.1:9";
    provider.api_key = mirbex::api_types::SecretText("sk-bench");
    provider.models = {"model-a", "model-b"};
    // The constructor has no benchmark state to report to, so each failed step of the setup
    // throws.
    if (!f.run(providers->create(provider))) throw std::runtime_error("no provider");

    auto registry = std::make_shared<const mirbex::assistant::BuiltinAssistantRegistry>(
        mirbex::assistant::BuiltinAssistantRegistry::load_embedded());
    auto assistant_deps =
        mirbex::assistant::AssistantServiceDeps::over_sqlite(*f.database, data_key, registry);
    mirbex::assistant::AssistantServiceOptions options;
    options.executor = f.rt.executor();
    assistants = std::make_shared<mirbex::assistant::AssistantService>(*f.database, std::move(assistant_deps),
                                                                       f.work_dir, std::move(options));
    if (!f.run(assistants->bootstrap_assistant_storage())) throw std::runtime_error("no assistants");

    auto definitions = std::make_shared<mirbex::db::SqliteAssistantDefinitionRepository>(*f.database);
    auto preferences = std::make_shared<mirbex::db::SqliteAssistantPreferenceRepository>(*f.database);
    auto installs = std::make_shared<mirbex::db::SqliteMarketInstallRepository>(*f.database);
    f.deps.assistant_definition_repo = definitions;
    f.deps.assistant_state_repo = std::make_shared<mirbex::db::SqliteAssistantOverlayRepository>(*f.database);
    f.deps.assistant_preference_repo = preferences;
    f.deps.market_install_repo = installs;
    // The four repositories are put into deps before this call, so that the rebuilt service is
    // made with them.
    f.rebuild_service();

    const fs::path home = f.dir.path / "home";
    const fs::path data = f.dir.path / "data";
    const fs::path temp_root = f.dir.path / "tmp";
    // The folders have to exist before the workspace is added to the allow list.
    for (const auto& p : {home / "code" / "app", data, temp_root}) fs::create_directories(p);
    // The workspace allowed below lies under home but in none of the four folders passed here, nor
    // in the data or temporary folder.
    auto guards = mirbex::tunnel::WorkspaceGuards::make(
        home, data, temp_root,
        {home / ".local" / "share", home / ".config", home / ".local" / "state", home / ".cache"});
    list = std::make_shared<mirbex::tunnel::WorkspaceAllowList>(f.tunnel_repo, guards);
    auto added = f.run(list->add((home / "code" / "app").string()));
    if (!added) throw std::runtime_error("the workspace could not be allowed");
    workspace_id = added->item.id;

    // Every part is set before the first call of f.ports() below, since the ports are to answer
    // from them.
    f.parts.assistants = assistants;
    f.parts.assistant_definitions = definitions;
    f.parts.assistant_preferences = preferences;
    f.parts.market_installs = installs;
    f.parts.providers = providers;
    f.parts.model_key = tunnel_adapters::catalog::ModelKey::from_data_key(data_key);
    f.parts.workspaces = list;
    // The ids are taken from the ports' own answers, as a phone would get them. The models are
    // asked for with the chosen assistant's id, so that assistant and model fit together in a
    // request.
    auto offered = f.run(f.ports().offered_assistants(std::nullopt));
    if (!offered || offered->empty()) throw std::runtime_error("no assistant offered");
    assistant_id = offered->front().remote_id;
    auto models = f.run(f.ports().listed_models(assistant_id));
    if (!models || models->models.empty()) throw std::runtime_error("no model listed");
    model_id = models->models.front().id;
  }
};

void BM_Create(benchmark::State& state) {
  // Built once and shared by both arguments, so conversations created by the first run are still
  // in the database during the second.
  static Creating c;
  const bool with_text = state.range(0) == 1;
  std::vector<double> claims;
  std::vector<double> totals;
  for (auto _ : state) {
    state.PauseTiming();
    auto commit = c.f.claim(9);
    // The request is built anew for each creation because claim_create takes it by move. This
    // happens while the timing is paused.
    remote::CreateRequest request;
    request.assistant_id = c.assistant_id;
    request.workspace_id = c.workspace_id;
    request.model_id = c.model_id;
    if (with_text) request.text = "hello from the phone";
    // The same device number as in the claim above.
    request.device = bench::device_of(9);
    state.ResumeTiming();
    const auto begin = Clock::now();
    auto claimed = c.f.run(c.f.ports().claim_create(std::move(request), commit));
    const auto mid = Clock::now();
    if (!claimed) {
      state.SkipWithError("the claim failed");
      return;
    }
    auto done = c.f.run(std::move(claimed->commit));
    const auto end = Clock::now();
    if (!done) {
      state.SkipWithError("the commit failed");
      return;
    }
    claims.push_back(micros(mid - begin));
    // The total covers claim and commit together; the commit has no counter of its own here.
    totals.push_back(micros(end - begin));
    // The turn the first message started ends before the next creation,
    // and the last before the program ends with the fixture's threads.
    state.PauseTiming();
    // Without a first message no turn starts, so there is nothing to wait for.
    if (with_text && !c.f.wait_free(claimed->session_id)) {
      state.SkipWithError("a turn did not end");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["claim_p50_us"] = bench::percentile(claims, 0.50);
  state.counters["claim_p99_us"] = bench::percentile(claims, 0.99);
  state.counters["create_p50_us"] = bench::percentile(totals, 0.50);
  state.counters["create_p99_us"] = bench::percentile(totals, 0.99);
}
BENCHMARK(BM_Create)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(mirbex::bench::iterations(500))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
