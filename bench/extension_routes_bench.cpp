// The extension and hub routes over loopback HTTP:
// - the contribution lists with 100 loaded extensions (each with a theme, an
//   agent, an assistant, an MCP server and an ACP adapter), p50 and p99 per
//   request, the browser caller (masking on);
// - one 50 MiB asset fetched by 20 clients at once: the slowest and the
//   median request, and the process's peak resident memory above what it
//   held before (the clients discard what they read);
// - a hub install of one extension among the 100 (verification and the
//   registry reload it triggers).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/extension/hub_routes.hpp"
#include "mirbex/extension/routes.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex;
using Clock = std::chrono::steady_clock;

// The initialiser runs while the program's statics are set up, before any benchmark starts, so log
// lines below error level neither cost time in the measured requests nor mix with the results.
const bool kQuietExtensionRoutesBench = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

// 50 * 1024 * 1024 = 52,428,800 bytes. With 20 clients, one iteration moves about 1,000 MiB over
// loopback.
constexpr std::size_t kAssetBytes = 50u * 1024 * 1024;
constexpr int kAssetClients = 20;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A running server with its scanned extensions in a temporary folder, built afresh by each
// benchmark function outside its timed loop. `rt` is declared before `registry` and `server`, so
// it is destroyed after them; both are built on its executor.
struct Served {
  fs::path dir;
  fs::path scan;
  common::async::Runtime rt{2};
  std::optional<extension::ExtensionRegistry> registry;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  Served() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "mirbex-ext-routes-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    scan = dir / "extensions";
    for (int i = 0; i < 100; ++i) {
      const fs::path ext = scan / fmt::format("e{:03}", i);
      write_file(ext / "theme.css", std::string(2000, 'a'));
      // Doubled braces are literal ones for fmt; the three placeholders all take `i`. For i = 7
      // they give the name "e007", the agent "a7" and the assistant "s7", while the theme, MCP
      // server and adapter ids are the same in every extension.
      write_file(ext / "mirbex-extension.json",
                 fmt::format(R"({{"name":"e{:03}","version":"1.0.0","contributes":{{
          "themes":[{{"id":"t","name":"T","css_file":"theme.css","cover_image":"c.png"}}],
          "agents":[{{"id":"a{}","name":"Agent","icon":"i.png","models":["m1","m2"]}}],
          "assistants":[{{"id":"s{}","name":"Assistant","system_prompt":"be brief"}}],
          "mcp_servers":[{{"id":"fs","name":"files","transport":{{"type":"stdio","command":"npx",
                           "args":["-y","server","--token","sk-0123456789"],"env":{{"TOKEN":"0123456789ab"}}}}}}],
          "acp_adapters":[{{"id":"x","name":"X","cli_command":"x","env":{{"KEY":"sk-0123456789"}}}}]}}}})",
                             i, i, i));
    }
    write_file(scan / "e000" / "big.bin", std::string(kAssetBytes, 'x'));
    write_file(scan / "index.json", R"({"extensions":[{"name":"hubbed","version":"1.0.0"}]})");
    write_file(scan / "hubbed" / "mirbex-extension.json", R"({"name":"hubbed","version":"1.0.0"})");
    registry.emplace(extension::ExtensionStateStore(dir / "states.json", rt.executor()), nullptr, "0.1.49");
    auto loaded = rt.block_on(
        registry->initialize_with_scan_paths({{scan.string(), extension::ExtensionSource::Local}}));
    if (!loaded) throw std::runtime_error(loaded.error().display());
    auto router = std::make_shared<http::Router>();
    auto auth = [] { return auth::auth_layer(auth::AuthState{nullptr, nullptr, true}); };
    extension::extension_routes(router->group(extension::ExtensionRouterState{*registry}).layer(auth()));
    // The installer is built from `index` before `index` is moved into the router state below; the
    // two steps cannot be swapped.
    extension::HubIndexManager index(scan, *registry);
    extension::HubInstaller installer(index, *registry, nullptr);
    extension::hub_routes(
        router->group(extension::HubRouterState{std::move(index), std::move(installer)}).layer(auth()));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide. The real
    // number is read back from the endpoint once the server has started.
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  // The order matters: the server stops first, so that no request still uses the registry, then
  // the state store, and only then is the folder that holds its states file deleted.
  ~Served() {
    if (server) rt.block_on(server->shutdown());
    // The registry is taken by value and the store is a local, so the coroutine's own frame keeps
    // both alive until the shutdown has ended.
    auto stop = [](extension::ExtensionRegistry r) -> boost::asio::awaitable<void> {
      auto store = r.state_store();
      co_await store.shutdown();
    };
    rt.block_on(stop(*registry));
    fs::remove_all(dir);
  }
};

double percentile_us(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One iteration is all six routes in turn, so the time the library reports covers six requests;
// the two counters are per single request.
void BM_ContributionLists(benchmark::State& state) {
  Served served;
  const std::vector<std::string> routes = {"/api/extensions",
                                           "/api/extensions/themes",
                                           "/api/extensions/agents",
                                           "/api/extensions/assistants",
                                           "/api/extensions/mcp-servers",
                                           "/api/extensions/acp-adapters"};
  std::vector<double> latencies;
  for (auto _ : state) {
    for (const auto& route : routes) {
      const auto start = Clock::now();
      auto reply = http::testing::send_request(served.port, "GET", route, {}, {{"x-mirbex-client", "webui"}});
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (reply.status != 200) state.SkipWithError("list failed");
      benchmark::DoNotOptimize(reply.body.size());
    }
  }
  state.counters["p50_us"] = percentile_us(latencies, 0.50);
  state.counters["p99_us"] = percentile_us(latencies, 0.99);
}
BENCHMARK(BM_ContributionLists)->Unit(benchmark::kMillisecond);

// A "Vm...:" figure of this process in KiB ("VmHWM": the peak, "VmRSS": now).
std::uint64_t memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The extra 1 skips the colon after the field name; stoull then passes over the blanks and
    // stops before the "kB" suffix.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// One GET read to the end and thrown away; the bytes received.
std::size_t fetch_discarding(unsigned short port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Zero bytes makes the caller report the asset as cut short.
    return 0;
  }
  // "Connection: close" has the server end the connection after its reply; without it the read
  // loop would wait on an idle connection instead of seeing the end.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // The total includes the status line and headers, so a complete reply is larger than the asset
    // itself.
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

void BM_LargeAssetToTwentyClients(benchmark::State& state) {
  Served served;
  // Read after the server is up and the extensions are loaded, so their memory is not counted as
  // growth.
  const std::uint64_t before = memory_kib("VmRSS");
  std::vector<double> latencies;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::vector<double> times(kAssetClients);
    std::vector<std::size_t> sizes(kAssetClients);
    for (int i = 0; i < kAssetClients; ++i) {
      // Each thread writes only its own slot of vectors sized beforehand, so no lock is needed;
      // `i` is captured by value because the loop goes on changing it. The slots are read only
      // after every join.
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        sizes[i] = fetch_discarding(served.port, "/api/extensions/e000/assets/big.bin");
        times[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < kAssetClients; ++i) {
      if (sizes[i] < kAssetBytes) state.SkipWithError("asset cut short");
      latencies.push_back(times[i]);
    }
  }
  // The samples of all iterations are pooled: 3 iterations give 60, so the median is index 29 and
  // the slowest index 59.
  state.counters["median_ms"] = percentile_us(latencies, 0.5);
  state.counters["slowest_ms"] = percentile_us(latencies, 1.0);
  // The comparison keeps the unsigned subtraction from wrapping below zero. KiB become MiB: a
  // growth of 102,400 is shown as 100.
  state.counters["peak_rss_above_start_mib"] =
      static_cast<double>(memory_kib("VmHWM") > before ? memory_kib("VmHWM") - before : 0) / 1024.0;
}
BENCHMARK(BM_LargeAssetToTwentyClients)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3))
    ->UseRealTime();

void BM_HubInstallWithReload(benchmark::State& state) {
  Served served;
  for (auto _ : state) {
    auto reply = http::testing::send_request(served.port, "POST", "/api/hub/install", R"({"name":"hubbed"})",
                                             {{"Content-Type", "application/json"}});
    // The whole body is compared, so any other reply fails the run and its text becomes the
    // reported error.
    if (reply.body != R"({"success":true,"data":{"success":true}})") state.SkipWithError(reply.body.c_str());
  }
}
BENCHMARK(BM_HubInstallWithReload)->Unit(benchmark::kMillisecond);

}  // namespace
