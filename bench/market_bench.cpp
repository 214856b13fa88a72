// The assistant marketplace over a real SQLite file:
// - the catalog status, cold (the remembered verdict dropped before each
//   call, so each call checks the saved envelope in full) and with the
//   remembered verdict (the counter `full_checks_per_call` shows that no
//   full check runs);
// - the acceptance of a fetched envelope of nearly 8 MiB (5,000 entries):
//   its full check, the store with its revocations, the switch-off and the
//   status; the counter `peak_rss_growth_mib` is the growth of the process's
//   peak resident size over the run (the peak is reset at its start);
// - the refresh with that envelope: its download through the marketplace's
//   fetcher (HTTPS from a loopback stand-in of the static host) and then the
//   same acceptance, with the same counters. The stand-in binds port 443, so
//   the program runs itself again in a user and network namespace of its own
//   (unshare -rn) where it can; elsewhere this benchmark is skipped;
// - an install from the catalog of a package already at hand (the download
//   itself is left out): the usable catalog checked in full, the package
//   vetted, files and rows written, the record stored; then its uninstall.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/testing/market_host.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/private_network.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/testing/catalog_documents.hpp"
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex;
namespace pt = package::testing;
namespace pk = package;

const bool kQuietMarketBench = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

// Runs the program again, with its arguments, where the stand-in host can
// bind 127.0.0.1:443 (see in_private_network()); nothing changes where that
// cannot be done.
const bool kInPrivateNetwork = [] {
  if (common::testing::in_private_network()) return true;
  if (!common::testing::private_network_available()) return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args = {"unshare", "-rn", "sh", "-c", R"(ip link set lo up && exec "$0" "$@")"};
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  args[5] = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::setenv("MIRBEX_PRIVATE_NETWORK_RUN", "1", 1);  // what in_private_network() reads
  ::execvp("unshare", argv.data());
  ::unsetenv("MIRBEX_PRIVATE_NETWORK_RUN");
  return false;
}();

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}
long peak_rss_kib() { return status_kib("VmHWM:"); }

// Sets the peak resident size back to the current one; gives that size.
long reset_peak_rss_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

std::string package_bytes() {
  auto manifest = pk::parse_manifest(
      R"({"schemaVersion":1,"kind":"assistant","id":"writer","version":"1.0.0","name":{"en-US":"Writer"},)"
      R"("author":{"id":"acme","name":"Acme"}})");
  return pk::write_assistant_package(
             *manifest, {{"en-US", std::string(20000, 'r') + "\n"}, {"zh-CN", "rule\n"}}, std::nullopt)
      .value();
}

struct Fixture {
  fs::path dir;
  common::async::Runtime rt{2};
  std::optional<db::Database> database;
  std::shared_ptr<assistant::AssistantService> service;
  std::shared_ptr<assistant::MarketRuntime> runtime;
  pt::TestKey root = pt::TestKey::generate();
  pt::TestKey signer = pt::TestKey::generate();
  std::string package = package_bytes();

  explicit Fixture(const std::string& name) {
    dir = fs::temp_directory_path() / ("mirbex-market-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    database.emplace(db::init_database_staged(dir / "mirbex-backend.db").value());
    auto deps = assistant::AssistantServiceDeps::over_sqlite(
        *database, std::nullopt,
        std::make_shared<const assistant::BuiltinAssistantRegistry>(
            assistant::BuiltinAssistantRegistry::load_embedded()));
    const std::string trust_root = pt::trust_root_text({&root});
    const std::string config = R"({"schema_version":1,"static_base":"https://127.0.0.1",)"
                               R"("download_hosts":["127.0.0.1"],"trust_root":)" +
                               trust_root + "}";
    runtime = std::make_shared<assistant::MarketRuntime>(
        std::make_shared<db::SqliteMarketInstallRepository>(*database),
        assistant::MarketConfig::load(config, "mirbex", "1.0.0"), std::make_shared<http::HttpClient>());
    assistant::AssistantServiceOptions options;
    options.executor = rt.executor();
    options.market = runtime;
    service = std::make_shared<assistant::AssistantService>(*database, std::move(deps), dir / "work",
                                                            std::move(options));
    rt.block_on(service->bootstrap_assistant_storage()).value();
  }
  ~Fixture() {
    service.reset();
    database.reset();
    fs::remove_all(dir);
  }

  // The envelope of a catalog whose first entry is the writer package, with
  // `fillers` more entries whose descriptions are `filler_text` long.
  std::string envelope(int fillers, std::size_t filler_text) {
    pt::CatalogFields fields;
    fields.issued_at = unix_now() - 100;
    fields.expires_at = unix_now() + 86400;
    fields.entries.clear();
    fields.entries.push_back(
        pt::with_member(pt::entry_json("writer"), "package",
                        pk::Json(pk::JsonObject{{"sha256", pk::Json(pk::sha256_hex(package))},
                                                {"size", pk::Json(static_cast<std::int64_t>(package.size()))},
                                                {"path", pk::Json("p/writer.zip")}})));
    for (int i = 0; i < fillers; ++i) {
      auto entry = pt::entry_json("filler-" + std::to_string(i));
      entry =
          pt::with_member(entry, "display",
                          pk::Json(pk::JsonObject{{"name", pk::Json("Filler")},
                                                  {"name_en", pk::Json("")},
                                                  {"summary", pk::Json("")},
                                                  {"description", pk::Json(std::string(filler_text, 'd'))},
                                                  {"category", pk::Json("")},
                                                  {"icon", pk::Json("")}}));
      fields.entries.push_back(std::move(entry));
    }
    pt::CertFields cert;
    cert.issued_at = unix_now() - 1000;
    cert.expires_at = unix_now() + 10 * 86400;
    return pt::envelope_text(
        pk::testing::make_jws(root, "vqj-market-cert+jws", pk::to_jcs(pt::cert_json(cert, signer))),
        pk::testing::make_jws(signer, "vqj-market-catalog+jws", pk::to_jcs(pt::catalog_json(fields))));
  }
};

void BM_CatalogStatus(benchmark::State& state) {
  const bool cold = state.range(0) == 0;
  Fixture f(cold ? "cold" : "cached");
  f.rt.block_on(f.service->accept_market_catalog(f.envelope(200, 200))).value();
  f.rt.block_on(f.service->market_catalog_status()).value();
  const auto checks = f.runtime->full_checks();
  for (auto _ : state) {
    if (cold) f.runtime->set_checked(std::nullopt);
    auto status = f.rt.block_on(f.service->market_catalog_status());
    if (!status || status->status != "ok") state.SkipWithError("status not ok");
  }
  state.counters["full_checks_per_call"] =
      static_cast<double>(f.runtime->full_checks() - checks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CatalogStatus)->Arg(0)->ArgName("cached")->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AcceptEnvelope8MiB(benchmark::State& state) {
  Fixture f("accept");
  // The longest descriptions that keep the envelope within 8 MiB.
  std::string envelope;
  for (std::size_t text = 900; envelope.empty() || envelope.size() > pk::kEnvelopeMaxBytes; text -= 10)
    envelope = f.envelope(4999, text);
  const long before = reset_peak_rss_kib();
  for (auto _ : state) {
    auto accepted = f.rt.block_on(f.service->accept_market_catalog(envelope));
    if (!accepted) state.SkipWithError(accepted.error().to_string().c_str());
  }
  state.counters["envelope_mib"] = static_cast<double>(envelope.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_AcceptEnvelope8MiB)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(5));

void BM_RefreshEnvelope8MiB(benchmark::State& state) {
  if (!kInPrivateNetwork) {
    state.SkipWithError("needs a user and network namespace of its own (unshare -rn, ip)");
    return;
  }
  Fixture f("refresh");
  market_testing::MarketHost host(f.dir / "ca");
  ::setenv("SSL_CERT_FILE", host.ca().ca_file().c_str(), 1);
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  std::string envelope;
  for (std::size_t text = 900; envelope.empty() || envelope.size() > pk::kEnvelopeMaxBytes; text -= 10)
    envelope = f.envelope(4999, text);
  const std::size_t envelope_size = envelope.size();
  host.set_body(market_testing::kCatalogPath, std::move(envelope));
  const long before = reset_peak_rss_kib();
  for (auto _ : state) {
    auto refreshed = f.rt.block_on(f.service->refresh_market_catalog(false));
    if (!refreshed) state.SkipWithError(refreshed.error().to_string().c_str());
  }
  state.counters["envelope_mib"] = static_cast<double>(envelope_size) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.counters["downloads"] = static_cast<double>(host.requests_for(market_testing::kCatalogPath));
}
BENCHMARK(BM_RefreshEnvelope8MiB)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(5));

void BM_InstallFromCatalog(benchmark::State& state) {
  Fixture f("install");
  f.rt.block_on(f.service->accept_market_catalog(f.envelope(20, 200))).value();
  const std::string digest = pk::sha256_hex(f.package);
  for (auto _ : state) {
    auto installed =
        f.rt.block_on(f.service->install_market_bytes("writer", "1.0.0", digest, std::nullopt, f.package));
    if (!installed) state.SkipWithError(installed.error().to_string().c_str());
    state.PauseTiming();
    f.rt.block_on(f.service->uninstall_market_assistant("writer")).value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallFromCatalog)->Unit(benchmark::kMillisecond);

}  // namespace
