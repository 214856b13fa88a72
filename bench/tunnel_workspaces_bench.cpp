// The workspaces phones may use, listed: 200 allow-listed folders read from
// the table and each checked on the blocking pool (one job for all of
// them), against 1 folder, and the checks alone (one still_itself per
// folder on the calling thread); and the management route GET
// /api/tunnel/workspaces over loopback HTTP with 200 folders.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
namespace tunnel = mirbex::tunnel;

// Runs during static initialization, before any benchmark, so log lines below error level don't
// mix with the results or add to the timings.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

// Used twice in BM_ListRoute: to make the route's AdminToken and as the request header. The two
// must match for the request to be answered with 200.
const std::string kKey = "bench-management-key-0123456789-abcdefgh";

// A database and `count` listed folders under a temporary home.
struct Listed {
  explicit Listed(int count) {
    const auto home = dir.path / "home";
    fs::create_directories(home);
    // Has to exist before the guards are made, because the result of resolve_dir on it is
    // unwrapped with value(), which throws when there is none.
    fs::create_directories(dir.path / "work" / "conversations");
    auto db = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
    database.emplace(std::move(*db));
    repo = std::make_shared<mirbex::db::SqliteTunnelRepository>(*database);
    auto guards = tunnel::WorkspaceGuards::make(
        home, dir.path / "data", tunnel::resolve_dir(dir.path / "work" / "conversations").value(),
        tunnel::app_data_of(home));
    list = std::make_shared<tunnel::WorkspaceAllowList>(repo, std::move(guards));
    for (int i = 0; i < count; ++i) {
      const auto folder = home / "projects" / ("project-" + std::to_string(i));
      fs::create_directories(folder);
      // Keeps the resolved form, which can differ from `folder` when the temporary path goes
      // through a symlink. BM_ChecksAlone passes these strings to still_itself, and BM_Listing
      // takes their number as the expected size.
      paths.push_back(tunnel::resolve_dir(folder).value().native());
      if (!rt.block_on(list->add(folder.native()))) throw std::runtime_error("add failed");
    }
  }

  // Members are destroyed in reverse order: the list, repository and database go before `dir`, and
  // the runtime goes last. Keep this order, since the database file lies inside `dir`.
  mirbex::common::async::Runtime rt{2};
  mirbex::common::testing::TempDir dir{"mirbex-workspaces-bench"};
  std::optional<mirbex::db::Database> database;
  std::shared_ptr<mirbex::db::SqliteTunnelRepository> repo;
  std::shared_ptr<tunnel::WorkspaceAllowList> list;
  std::vector<std::string> paths;
};

void BM_Listing(benchmark::State& state) {
  Listed listed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto items = listed.rt.block_on(listed.list->listing());
    if (!items || items->size() != listed.paths.size()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(items);
  }
  // Counts folders, not calls: 10 iterations with 200 folders make 2000 items, so the rates of
  // both sizes compare per folder.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The time for 200 less the time for 1, divided by 199, estimates what one more folder costs.
BENCHMARK(BM_Listing)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_ChecksAlone(benchmark::State& state) {
  Listed listed(200);
  for (auto _ : state) {
    // Counting the passes uses each result and lets the loop confirm that all 200 folders were
    // really checked.
    int valid = 0;
    for (const auto& path : listed.paths) valid += tunnel::still_itself(path) ? 1 : 0;
    if (valid != 200) state.SkipWithError("a folder is not itself");
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ChecksAlone)->Unit(benchmark::kMicrosecond);

void BM_ListRoute(benchmark::State& state) {
  Listed listed(200);
  auto cell = std::make_shared<tunnel::WorkspaceCell>();
  cell->set(listed.list);
  tunnel::TunnelRouterState route_state{tunnel::AdminToken::create(kKey), cell,
                                        std::make_shared<mirbex::common::async::WriteGate>(),
                                        listed.rt.executor()};
  auto router = std::make_shared<mirbex::http::Router>();
  tunnel::tunnel_routes(router->group(route_state), route_state);
  router->layer(mirbex::http::error_envelope_layer());
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  auto server = std::move(
      *mirbex::http::Server::bind(listed.rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}));
  server->start(router);
  mirbex::http::testing::Connection connection(server->local_endpoint().port());
  for (auto _ : state) {
    auto reply = connection.request("GET", "/api/tunnel/workspaces", {}, {{"x-mirbex-tunnel-admin", kKey}});
    if (reply.status != 200) state.SkipWithError("the route failed");
    benchmark::DoNotOptimize(reply);
  }
  // Waits for the shutdown while `listed` still holds the runtime the server runs on.
  listed.rt.block_on(server->shutdown());
}
BENCHMARK(BM_ListRoute)->Unit(benchmark::kMicrosecond);

}  // namespace
