// The remote-control state as the desktop client reads it: GET
// /api/tunnel/state over loopback HTTP with 100 active devices, one request
// at a time; p50 and p99 of the request's time as counters (microseconds).

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/service.hpp"

namespace {

namespace tunnel = mirbex::tunnel;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

const std::string kKey = "bench-management-key-0123456789-abcdefgh";

void BM_StateRoute(benchmark::State& state) {
  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-tunnel-service-bench"};
  auto db = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
  mirbex::db::Database database(std::move(*db));
  auto repo = std::make_shared<mirbex::db::SqliteTunnelRepository>(database);
  mirbex::common::DataKey key{};
  key.fill(3);
  tunnel::TunnelConfig config{"1.0.0", "relay.example", tunnel::AdminToken::create(kKey), key};
  auto service = tunnel::TunnelService::create(std::move(config), repo, nullptr, rt.executor());
  rt.block_on(service->enable(std::string("Desk"))).value();
  tunnel::DeviceRegistry registry(repo, key);
  for (int i = 0; i < state.range(0); ++i) {
    tunnel::Bytes32 phone{};
    phone.fill(static_cast<std::uint8_t>(i));
    phone[31] = static_cast<std::uint8_t>(i >> 8);
    phone[30] = 0x5a;
    rt.block_on(registry.add_pending(phone, "Phone", "Phone", "ios", "1.0")).value();
    rt.block_on(registry.transition(tunnel::device_id_of(phone), tunnel::DeviceState::Pending,
                                    tunnel::DeviceState::Active))
        .value();
  }
  tunnel::TunnelRouterState route_state;
  route_state.service = service;
  route_state.admin_token = service->admin_token();
  route_state.workspaces = service->workspace_cell();
  route_state.writes = service->writes();
  route_state.executor = rt.executor();
  auto router = std::make_shared<mirbex::http::Router>();
  tunnel::tunnel_routes(router->group(route_state), route_state);
  router->layer(mirbex::http::error_envelope_layer());
  auto server =
      std::move(*mirbex::http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}));
  server->start(router);
  mirbex::http::testing::Connection connection(server->local_endpoint().port());
  std::vector<std::int64_t> took;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto reply = connection.request("GET", "/api/tunnel/state", {}, {{"x-mirbex-tunnel-admin", kKey}});
    took.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
            .count());
    if (reply.status != 200 ||
        reply.body.find("\"device_count\":" + std::to_string(state.range(0))) == std::string::npos)
      state.SkipWithError("the route failed");
    benchmark::DoNotOptimize(reply);
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_us"] = static_cast<double>(took[took.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(took[took.size() * 99 / 100]) / 1000.0;
  }
  rt.block_on(server->shutdown());
}
BENCHMARK(BM_StateRoute)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
