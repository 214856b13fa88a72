// prepare-managed-resources in-process, every stage for real, against
// loopback mirrors of ours:
// - Node.js: the bundled runtime (a real Node.js 24 with its npm, laid out in
//   the build tree once from the npm registry), exported into the bundle;
// - Python: a mirror serving an interpreter archive (40 MB of incompressible
//   files in 2,560 parts, about the size of the pinned one), the PyYAML
//   source and four wheels of about the pinned sizes, with digests of the
//   bench's own files;
// - the two ACP bridge tools: `npm ci` of the kept lockfiles against a
//   loopback registry that serves each locked package's metadata and the
//   very tarball the lockfile's hash names (taken from the local npm cache,
//   which the agent CLIs' installation filled); npm's own cache starts empty
//   in every run, so every package crosses the loopback.
// Counters: bundle_mb (what the bundle holds), peak_rss_mb (this process's
// peak), rss_growth_mb (how much of it the run added) and child_peak_rss_mb
// (the largest child: npm or Node.js). Skipped with the reason when the
// Node.js fixture or a locked tarball is not to be had here.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bundle_mirrors.hpp"
#include "commands/cmd_prepare_managed_resources.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/node_fixture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace py = mirbex::runtime::python_runtime;
namespace mr = mirbex::runtime::managed_resources;
using mirbex::Json;
using namespace mirbex::app::testing::bundle_mirrors;

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("mirbex-bundle-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Set up once: the environment the command reads, both mirrors and their
// files. Empty `skip` when it is ready.
struct Setup {
  Mirrors mirrors;
  std::string skip;
  std::size_t served_npm_bytes = 0;

  Setup() {
    spdlog::set_level(spdlog::level::warn);
    const fs::path cacache = npm_cacache();
    const auto node = mirbex::common::testing::installed_node_fixture(MIRBEX_NODE_FIXTURE_DIR);
    if (!node) {
      skip = mirbex::common::testing::node_fixture_missing(MIRBEX_NODE_FIXTURE_DIR);
      return;
    }
    for (const char* tool : {"claude-agent-acp", "codex-acp"}) {
      const auto missing = mirrors.add_lockfile(kept_lockfile(MIRBEX_SOURCE_ROOT, tool), cacache);
      if (missing) {
        skip = "the npm cache " + cacache.string() + " lacks the locked " + *missing +
               " (scripts/install_acp_agents.sh fills it)";
        return;
      }
    }
    for (const auto& [hex, path] : mirrors.tarballs) served_npm_bytes += fs::file_size(path);

    const fs::path src = bench_dir() / "src";
    write_file(src / "runtime" / "python" / "bin" / "python3", "#!/bin/sh\n", fs::perms(0755));
    write_file(src / "runtime" / "python" / "lib" / "python3.12" / "os.py", "#");
    // The smoke run serves a tenth of the interpreter's and the wheels' sizes.
    const int size_divisor = mirbex::bench::measured_or_smoke(1, 10);
    random_files(src / "runtime" / "python" / "lib" / "python3.12", "parts", 2560 / size_divisor, 16 << 10);
    write_file(src / "sdist" / "PyYAML-6.0.3" / "lib" / "yaml" / "__init__.py", "# yaml");
    random_files(src / "sdist" / "PyYAML-6.0.3", "ext", 8, 16 << 10);
    auto& sources = mirrors.python;
    sources.platform_key = "linux-x64";
    sources.runtime = py::platform_spec("linux-x64");
    const std::string runtime = pack(src / "runtime", false);
    sources.runtime->sha256 = mirbex::common::sha256_hex(runtime);
    mirrors.files["/m/releases/download/20260901/" + sources.runtime->archive_name()] = runtime;
    sources.pyyaml = serve("pyyaml", "6.0.3", "/files/pyyaml-6.0.3.tar.gz", pack(src / "sdist", false));
    // About the pinned wheels' sizes, in 64 KB parts.
    const std::pair<const char*, int> wheels[] = {
        {"pypdf", 5}, {"reportlab", 32}, {"charset_normalizer", 3}, {"pillow", 70}};
    for (const auto& [name, parts] : wheels) {
      const std::string n = name;
      write_file(src / n / (n + "-1.0.dist-info") / "METADATA", n);
      write_file(src / n / n / "__init__.py", "");
      random_files(src / n / n, "data", std::max(1, parts / size_divisor), 64 << 10);
      auto wheel = serve(n, "1.0", "/files/" + n + ".whl", pack(src / n, true));
      if (n == "pillow") {
        sources.platform_wheel = wheel;
      } else {
        sources.wheels.push_back(wheel);
      }
    }

    ::setenv("XDG_CACHE_HOME", (bench_dir() / "cache").c_str(), 1);
    ::setenv("HOME", (bench_dir() / "home").c_str(), 1);
    fs::create_directories(bench_dir() / "home");
    ::setenv("MIRBEX_BUNDLED_MANAGED_RESOURCES", node->c_str(), 1);
    ::setenv("MIRBEX_PYTHON_MIRROR_BASE", mirrors.server.url("/m/").c_str(), 1);
    ::setenv("npm_config_registry", mirrors.server.url("/").c_str(), 1);
    ::unsetenv("npm_config_cache");
    mr::set_managed_resources_mode(mr::ManagedResourcesMode::Bundled);
  }

  ~Setup() {
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
  }

  py::WheelSpec serve(std::string name, std::string version, const std::string& path,
                      const std::string& body) {
    mirrors.files[path] = body;
    return py::WheelSpec{std::move(name), std::move(version), mirrors.server.url(path),
                         mirbex::common::sha256_hex(body)};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double megabytes_of_kb(long kb) { return static_cast<double>(kb) / 1024.0; }

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

void BM_PrepareManagedResources(benchmark::State& state) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  double bundle_mb = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path bundle = bench_dir() / ("bundle-" + std::to_string(run++)) / "resources";
    std::string out;
    std::string err;
    mirbex::app::BundleOutput output{[&](std::string_view t) { out += t; },
                                     [&](std::string_view t) { err += t; }};
    auto done = mirbex::common::testing::run_to_end(mirbex::app::run_prepare_managed_resources(
        mirbex::app::PrepareManagedResourcesArgs{bundle}, s.mirrors.python, output));
    if (!done || *done != 0) {
      state.SkipWithError(
          (done ? std::string("exit ") + std::to_string(*done) : done.error().stderr_line() + " " + err)
              .c_str());
      return;
    }
    state.PauseTiming();
    bundle_mb = static_cast<double>(folder_bytes(bundle)) / (1024.0 * 1024.0);
    std::error_code ec;
    fs::remove_all(bundle.parent_path(), ec);
    state.ResumeTiming();
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["bundle_mb"] = bundle_mb;
  state.counters["npm_served_mb"] = static_cast<double>(s.served_npm_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = megabytes_of_kb(self.ru_maxrss);
  state.counters["rss_growth_mb"] = megabytes_of_kb(self.ru_maxrss - before.ru_maxrss);
  state.counters["child_peak_rss_mb"] = megabytes_of_kb(children.ru_maxrss);
}
BENCHMARK(BM_PrepareManagedResources)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(mirbex::bench::repetitions(3));

}  // namespace
