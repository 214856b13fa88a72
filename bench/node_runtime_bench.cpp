// The managed Node.js runtime's hot paths:
// - checking and unpacking a downloaded archive (10 MB and 50 MB of
//   incompressible files): time, and how much the process's peak memory grew
//   while doing it (it must not grow with the archive: both are streamed);
// - a cache hit of the runtime entry, which validates the install again with
//   three short children (node, npm and npx "--version", here shell scripts).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/platform.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace nr = mirbex::runtime::node_runtime;

fs::path bench_dir() {
  static const fs::path dir = mirbex::bench::temp_folder("mirbex-node-bench");
  return dir;
}

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A tar.gz of `megabytes` one-megabyte files of random bytes, written
// straight to disk with a reused buffer; and its digest.
std::pair<fs::path, std::string> make_archive(int megabytes) {
  const fs::path path = bench_dir() / (std::to_string(megabytes) + "mb.tar.gz");
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_options(a, "gzip:compression-level=1");
  archive_write_open_filename(a, path.c_str());
  std::mt19937_64 random(42);
  std::string block(1 << 20, '\0');
  for (int i = 0; i < megabytes; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const auto v = random();
      std::memcpy(block.data() + j, &v, 8);
    }
    archive_entry* entry = archive_entry_new();
    const std::string name = "node-v24.11.0-linux-x64/lib/part" + std::to_string(i);
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(block.size()));
    archive_write_header(a, entry);
    archive_write_data(a, block.data(), block.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // The digest through the same streamed check: ask for a wrong one and
  // read the computed one from the text.
  auto miss = nr::managed::verify_archive_checksum(path, "x");
  const std::string& text = miss.error().message;
  return {path, text.substr(text.rfind(' ') + 1)};
}

void BM_VerifyAndExtract(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  const auto [archive, digest] = make_archive(megabytes);
  const long before = peak_rss_kb();
  for (auto _ : state) {
    const fs::path dest = bench_dir() / "extract";
    fs::remove_all(dest);
    if (!nr::managed::verify_archive_checksum(archive, digest)) state.SkipWithError("checksum");
    if (!nr::managed::extract_tar_gz(archive, dest)) state.SkipWithError("extract");
  }
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  state.counters["peak_rss_growth_KB"] = static_cast<double>(peak_rss_kb() - before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(archive)));
  fs::remove(archive);
  fs::remove_all(bench_dir() / "extract");
}
BENCHMARK(BM_VerifyAndExtract)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(5));

void BM_CacheHit(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);  // one "node runtime selected" line per hit
  const fs::path cache = bench_dir() / "cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const fs::path bin = cache / "mirbex" / "runtime" / "node" / "node-v24.11.0-linux-x64" / "bin";
  fs::create_directories(bin);
  for (const auto& [name, version] : {std::pair{"node", "v24.11.0"}, {"npm", "11.6.1"}, {"npx", "11.6.1"}}) {
    std::ofstream(bin / name) << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(bin / name, fs::perms(0755));
  }
  if (!mirbex::common::testing::run_to_end(nr::ensure_node_runtime_with_reporter(nullptr)))
    state.SkipWithError("first install");
  for (auto _ : state) {
    auto hit = mirbex::common::testing::run_to_end(nr::ensure_node_runtime_with_reporter(nullptr));
    if (!hit) state.SkipWithError("cache hit failed");
  }
  fs::remove_all(cache);
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond);

}  // namespace
