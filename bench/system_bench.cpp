// The system routes and the logos over a real SQLite file and loopback HTTP,
// read as a browser client reads them (secrets masked):
// - GET /api/providers with 200 providers: every key opened, every column
//   read, every reply masked; p50 and p99 per request;
// - GET /api/settings/client with 500 preferences (a few of them holding
//   sealed secrets); p50 and p99;
// - GET /api/assets/logos/... over the 44 logos on one connection, without
//   and with an If-None-Match that names the ETag (304): requests per second.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/assets/routes.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/system/routes.hpp"
#include "smoke.hpp"

namespace {
namespace asio = boost::asio;
using namespace mirbex;

// Measures GET requests against the system and logo routes, from a client on one kept-open
// connection to a loopback server over a fresh SQLite file. A SystemSite holds the whole stack:
// its constructor opens the database and builds the services, the benchmark then writes any rows
// it needs, and serve() starts the server. time_gets takes the percentiles for the two JSON
// routes, while the logo benchmark runs its own loop, in which the target changes with each
// request. The constant below exists for its initializer, which quiets logging before main runs.
const bool kQuietSystemBench = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// A fixed counting pattern (3, 4, 5 and on), so the separate calls made while a site is built give
// the same key, and the provider service and the repositories agree.
common::DataKey system_bench_key() {
  common::DataKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 3);
  return key;
}

// Takes a copy, so sorting leaves the caller's order alone. values must not be empty. The index is
// cut down: for 200 values, 0.99 x 199 = 197.01 picks index 197, and a single value is every
// percentile.
double percentile_of(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The system and logo routes on a loopback server over a fresh database.
struct SystemSite {
  SystemSite() {
    auto opened = db::init_database_staged(dir.path / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    // The repositories below are built from *database, so it has to be filled first.
    database.emplace(std::move(*opened));
    providers = std::make_shared<db::SqliteProviderRepository>(*database, system_bench_key());
    preferences = std::make_shared<db::SqliteClientPreferenceRepository>(*database, system_bench_key());
    state.settings_service =
        std::make_shared<system::SettingsService>(std::make_shared<db::SqliteSettingsRepository>(*database));
    state.client_pref_service = std::make_shared<system::ClientPrefService>(preferences);
    state.provider_service = std::make_shared<system::ProviderService>(providers, system_bench_key());
  }
  // A separate step from the constructor: benchmarks that need rows write them between the two.
  // port stays 0 until this has run.
  void serve() {
    auto router = std::make_shared<http::Router>();
    system::system_routes(router->group(state));
    assets::asset_routes(router->group(assets::AssetRouterState{}));
    router->layer(http::error_envelope_layer());
    server = std::move(*http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    server->start(router);
    port = server->local_endpoint().port();
  }
  // server is null when serve() never ran, for example when filling the database threw. rt is
  // still alive here, because members go only after this body.
  ~SystemSite() {
    if (server) rt.block_on(server->shutdown());
  }

  // Members are destroyed from the last to the first, so the server, the services and the database
  // go before the folder that holds the file, and the runtime goes last.
  common::async::Runtime rt{2};
  common::testing::TempDir dir{"mirbex-system-bench"};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteProviderRepository> providers;
  std::shared_ptr<db::SqliteClientPreferenceRepository> preferences;
  system::SystemRouterState state;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

// Times each GET of `target` on one kept-open connection.
void time_gets(benchmark::State& state, unsigned short port, const std::string& target) {
  // Opened before the loop, so connecting is not timed.
  http::testing::Connection connection(port);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = connection.request("GET", target, {}, {{"Host", "127.0.0.1"}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (reply.status != 200) state.SkipWithError("request failed");
    bytes = reply.body.size();
  }
  state.counters["p50_ms"] = percentile_of(ms, 0.50);
  state.counters["p99_ms"] = percentile_of(ms, 0.99);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_ListProvidersOverHttp(benchmark::State& state) {
  SystemSite site;
  for (int i = 0; i < 200; ++i) {
    api_types::provider::CreateProviderRequest request;
    // Every tenth provider, 20 of the 200, is a bedrock one and also gets the bedrock_config
    // below.
    request.platform = i % 10 == 0 ? "bedrock" : "openai";
    request.name = "provider " + std::to_string(i);
    request.base_url = "https://api" + std::to_string(i) + ".example.com/v1";
    request.api_key = api_types::SecretText("sk-" + std::to_string(1000000 + i) + "-abcdefghijklmnop");
    for (int m = 0; m < 20; ++m) request.models.push_back("model-" + std::to_string(m));
    request.model_enabled = std::map<std::string, bool>{{"model-1", false}, {"model-2", true}};
    request.capabilities = {{api_types::provider::ModelType::Text, true}};
    if (i % 10 == 0)
      request.bedrock_config = api_types::provider::BedrockConfig{
          api_types::provider::BedrockAuthMethod::AccessKey, "us-east-1", "AKIA" + std::to_string(100000 + i),
          "secret-" + std::to_string(i) + "-abcdefgh", std::nullopt};
    if (!site.rt.block_on(site.state.provider_service->create(std::move(request))))
      throw std::runtime_error("create failed");
  }
  site.serve();
  time_gets(state, site.port, "/api/providers");
}
BENCHMARK(BM_ListProvidersOverHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(200));

void BM_ClientPreferencesOverHttp(benchmark::State& state) {
  SystemSite site;
  std::vector<std::pair<std::string, std::string>> pairs;
  // 496 plain entries and the four below make 500. Those four carry keys or tokens at different
  // depths of their JSON.
  for (int i = 0; i < 496; ++i)
    pairs.emplace_back("ui.setting." + std::to_string(i), R"({"enabled":true,"value":)" + std::to_string(i) +
                                                              R"(,"label":"a label of some length"})");
  pairs.emplace_back("tools.speechToText",
                     R"({"enabled":true,"provider":"openai","openai":{"api_key":"sk-speech-0123456789",)"
                     R"("model":"whisper-1"},"deepgram":{"api_key":"dg-0123456789","model":"nova"}})");
  pairs.emplace_back("tools.imageGenerationModel", R"({"platform":"openai","api_key":"img-0123456789"})");
  pairs.emplace_back("acp.config",
                     R"({"claude":{"authToken":"tok-0123456789"},"codex":{"authToken":"tok-9"}})");
  pairs.emplace_back("mcp.config",
                     R"([{"name":"files","transport":{"type":"stdio","command":"npx","args":["files"],)"
                     R"("env":{"API_TOKEN":"tok-0123456789"}}}])");
  if (!site.rt.block_on(site.preferences->upsert_batch(std::move(pairs))))
    throw std::runtime_error("upsert failed");
  site.serve();
  time_gets(state, site.port, "/api/settings/client");
}
BENCHMARK(BM_ClientPreferencesOverHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(200));

// Every logo in turn on one connection; with `conditional` each request
// names the logo's ETag and is answered 304.
void BM_LogoRequests(benchmark::State& state) {
  const bool conditional = state.range(0) != 0;
  SystemSite site;
  site.serve();
  std::vector<std::pair<std::string, std::string>> logos;  // target, ETag
  // Targets and ETags are gathered before the loop, so building these strings is not timed.
  for (const auto& file : assets::LogoAssets::all())
    logos.emplace_back("/api/assets/logos/" + std::string(file.path), std::string(file.etag));
  http::testing::Connection connection(site.port);
  const int expected = conditional ? 304 : 200;
  std::size_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Goes round the list: after the last logo the remainder is 0 again. The strings are only
    // referred to, which holds because logos does not change during the loop.
    const auto& [target, etag] = logos[next++ % logos.size()];
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}};
    if (conditional) headers.emplace_back("If-None-Match", etag);
    auto reply = connection.request("GET", target, {}, std::move(headers));
    if (reply.status != expected) state.SkipWithError("unexpected status");
    // Summed, not overwritten, because each request may name another logo; the counter below is
    // the mean. A 304 reply has no body and adds 0.
    bytes += reply.body.size();
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The divisor is at least 1, so a run without iterations gives 0 and not a division by zero.
  state.counters["body_bytes_per_request"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_LogoRequests)->Arg(0)->Arg(1)->ArgName("etag_hit")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
