// Worst cases of the services that call providers, against loopback peers
// that never answer usefully:
// - model listing and the base-URL auto-fix (first attempt plus eight
//   candidates) against a closed port: wall time per call;
// - protocol detection against a black hole (accepts, never answers) with a
//   200 ms probe limit: wall time per call, to compare with the four probe
//   limits it may take;
// - detection of 50 keys against a server that refuses every key: wall time
//   (five keys in flight at once);
// - ensure-node-runtime when the runtime is ready (bundled mode over the
//   Node.js of the build tree's test fixtures; skipped without them): p50
//   and p99 per call; and the unknown-tool refusal, the route's fastest
//   answer.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/system/model_fetcher.hpp"
#include "mirbex/system/protocol.hpp"
#include "mirbex/system/runtime_prepare.hpp"
#include "smoke.hpp"

namespace {
using namespace mirbex;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;

const bool kQuietModelsBench = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

double percentile_of(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Services {
  common::async::Runtime rt{2};
  std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>();
  system::ModelFetchService fetcher{nullptr, common::DataKey{}, nullptr, client, system::AwsSettings{}};
  system::ProtocolDetectionService detector{client, nullptr};
};

void BM_ModelListAutoFixClosedPort(benchmark::State& state) {
  Services s;
  const std::string base = "http://127.0.0.1:" + std::to_string(http::testing::closed_port());
  for (auto _ : state) {
    auto result =
        s.rt.block_on(s.fetcher.fetch_with_config({"openai", base, "k", std::nullopt, state.range(0) != 0}));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ModelListAutoFixClosedPort)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectionBlackHole(benchmark::State& state) {
  ScriptedServer hole([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.wait_peer_closed(std::chrono::seconds(5));
  });
  Services s;
  for (auto _ : state) {
    api_types::provider::DetectProtocolRequest request;
    request.base_url = hole.url();
    request.api_key = api_types::SecretText("k");
    request.timeout = 200;
    auto result = s.rt.block_on(s.detector.detect_protocol(std::move(request)));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DetectionBlackHole)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(3));

void BM_DetectionFiftyKeys(benchmark::State& state) {
  ScriptedServer refusing([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n");
  });
  Services s;
  std::string keys;
  for (int i = 0; i < 50; ++i) keys += "sk-bench-key-" + std::to_string(1000 + i) + ",";
  for (auto _ : state) {
    api_types::provider::DetectProtocolRequest request;
    request.base_url = refusing.url();
    request.api_key = api_types::SecretText(keys);
    request.test_all_keys = true;
    auto result = s.rt.block_on(s.detector.detect_protocol(std::move(request)));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DetectionFiftyKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnsureAcpToolRefusal(benchmark::State& state) {
  common::async::Runtime rt{1};
  const system::RuntimePrepareService service(nullptr);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto result = rt.block_on(service.ensure_managed_acp_tool("no-such-tool", {}));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    benchmark::DoNotOptimize(result);
  }
  state.counters["p50_us"] = percentile_of(micros, 0.5);
  state.counters["p99_us"] = percentile_of(micros, 0.99);
}
BENCHMARK(BM_EnsureAcpToolRefusal);

void BM_EnsureNodeRuntimeReady(benchmark::State& state) {
  const std::filesystem::path bundle = MIRBEX_NODE_FIXTURE_DIR;
  if (!std::filesystem::is_directory(bundle / "node")) {
    state.SkipWithError("no Node.js fixture (scripts/install_node_fixture.sh, run by scripts/test.sh)");
    return;
  }
  common::testing::TempDir cache("mirbex-bench-runtime");
  ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
  ::setenv("MIRBEX_BUNDLED_MANAGED_RESOURCES", bundle.c_str(), 1);
  runtime::managed_resources::set_managed_resources_mode(
      runtime::managed_resources::ManagedResourcesMode::Bundled);
  common::async::Runtime rt{1};
  const system::RuntimePrepareService service(nullptr);
  if (!rt.block_on(service.ensure_node_runtime({}))) {
    state.SkipWithError("the bundled Node.js could not be prepared");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto result = rt.block_on(service.ensure_node_runtime({}));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    benchmark::DoNotOptimize(result);
  }
  state.counters["p50_us"] = percentile_of(micros, 0.5);
  state.counters["p99_us"] = percentile_of(micros, 0.99);
}
BENCHMARK(BM_EnsureNodeRuntimeReady)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(mirbex::bench::iterations(10));

}  // namespace
