// The management routes of remote control as the desktop client reads
// them over loopback HTTP, one request at a time, with p50 and p99 of the
// request's time as counters (microseconds): GET /api/tunnel/state with 100
// active devices, GET /api/tunnel/devices with 1,000, GET /api/tunnel/audit
// pages (the newest and one deep in the trail) over 500,000 records; and
// POST /api/tunnel/reset with 50 devices against a relay that acknowledges
// and against one nobody listens on.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "relay_standin.hpp"
#include "smoke.hpp"
#include "tunnel_service_fixture.hpp"

namespace {

using mirbex::bench::Percentiles;
using mirbex::bench::TunnelServiceBench;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

void BM_StateRoute(benchmark::State& state) {
  TunnelServiceBench bench;
  bench.add_devices(static_cast<int>(state.range(0)));
  Percentiles times;
  for (auto _ : state) {
    auto reply = times.time([&] { return bench.request("GET", "/api/tunnel/state"); });
    if (reply.status != 200 ||
        reply.body.find("\"device_count\":" + std::to_string(state.range(0))) == std::string::npos)
      state.SkipWithError("the route failed");
    benchmark::DoNotOptimize(reply);
  }
  times.report(state);
}
BENCHMARK(BM_StateRoute)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_DeviceList(benchmark::State& state) {
  TunnelServiceBench bench;
  bench.add_devices(static_cast<int>(state.range(0)));
  Percentiles times;
  for (auto _ : state) {
    auto reply = times.time([&] { return bench.request("GET", "/api/tunnel/devices"); });
    if (reply.status != 200) state.SkipWithError("the route failed");
    benchmark::DoNotOptimize(reply);
  }
  times.report(state);
}
// The smoke run lists 50 devices.
BENCHMARK(BM_DeviceList)->Arg(mirbex::bench::measured_or_smoke(1000, 50))->Unit(benchmark::kMicrosecond);

// Arg 0: the newest page; else a page before that record id. The smoke run
// has 5,000 records.
void BM_AuditPage(benchmark::State& state) {
  TunnelServiceBench bench;
  bench.add_devices(10);
  bench.add_audit(mirbex::bench::measured_or_smoke(500'000, 5'000));
  const std::string target = state.range(0) == 0
                                 ? "/api/tunnel/audit?limit=200"
                                 : "/api/tunnel/audit?limit=200&before=" + std::to_string(state.range(0));
  Percentiles times;
  for (auto _ : state) {
    auto reply = times.time([&] { return bench.request("GET", target); });
    if (reply.status != 200 || reply.body.find("\"has_more\":true") == std::string::npos)
      state.SkipWithError("the route failed");
    benchmark::DoNotOptimize(reply);
  }
  times.report(state);
}
BENCHMARK(BM_AuditPage)
    ->Arg(0)
    ->Arg(mirbex::bench::measured_or_smoke(250'000, 2'500))
    ->Arg(1'000)
    ->Unit(benchmark::kMicrosecond);

mirbex::tunnel::testing::RelayScript acknowledging() {
  mirbex::tunnel::testing::RelayScript script;
  script.hello_extra = R"(,"limits":{"max_devices":100})";
  script.after_hello = [](mirbex::tunnel::testing::RelaySide& relay) {
    relay.answer_requests([](const mirbex::Json& request) {
      if (request.value("t", "") == "channel.close") return std::string();
      return mirbex::tunnel::testing::RelaySide::ok(request);
    });
  };
  return script;
}

// Arg 1: a relay that acknowledges; 0: a port nobody listens on.
void BM_Reset(benchmark::State& state) {
  mirbex::common::testing::TempDir dir{"mirbex-tunnel-reset-bench"};
  mirbex::http::testing::TestCa ca{dir.path / "ca", "localhost"};
  mirbex::common::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.ca_file().string());
  std::optional<mirbex::tunnel::testing::RelayStandIn> relay;
  std::optional<mirbex::http::testing::TlsFront> front;
  std::uint16_t port = 0;
  if (state.range(0) == 1) {
    relay.emplace(acknowledging());
    front.emplace(ca, relay->port());
    port = front->port();
  } else {
    mirbex::tunnel::testing::RelayStandIn probe(mirbex::tunnel::testing::RelayScript{});
    port = probe.port();
  }
  TunnelServiceBench bench("localhost:" + std::to_string(port), true);
  Percentiles times;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.add_devices(50, ++round);
    state.ResumeTiming();
    auto reply = times.time([&] { return bench.request("POST", "/api/tunnel/reset"); });
    if (reply.status != 200 || reply.body.find("\"revoked\":50") == std::string::npos)
      state.SkipWithError("the reset failed");
    benchmark::DoNotOptimize(reply);
  }
  times.report(state);
}
BENCHMARK(BM_Reset)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(mirbex::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
