// The extension registry: the start-up load of 100 extensions with 5 themes
// each, enable latency and list reads while another client toggles, and the
// states file writes that 1,000 toggles cost.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/extension/registry.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirbex::extension::ExtensionRegistry;
using mirbex::extension::ExtensionSource;
using mirbex::extension::ExtensionStateStore;

using BenchRuntime = mirbex::common::async::Runtime;

// 100 extensions with 5 themes each (manifest and CSS files), once per run.
const fs::path& extension_folder() {
  static const fs::path root = [] {
    const fs::path dir = mirbex::bench::temp_folder("mirbex-ext-bench");
    for (int i = 0; i < 100; ++i) {
      const fs::path ext = dir / "extensions" / fmt::format("ext-{:03}", i);
      fs::create_directories(ext / "themes");
      std::string themes;
      for (int t = 0; t < 5; ++t) {
        std::ofstream(ext / "themes" / fmt::format("t{}.css", t))
            << ":root { --accent: #" << t << "a" << t << "; }\n";
        themes += fmt::format(
            R"({}{{"id":"t{}","name":"Theme {}","file":"themes/t{}.css","cover":"themes/c{}.png"}})",
            t == 0 ? "" : ",", t, t, t, t);
      }
      std::ofstream(ext / "mirbex-extension.json")
          << fmt::format(R"({{"name":"ext-{:03}","version":"1.{}.0","displayName":"Extension {}",)"
                         R"("engine":{{"mirbex":">=0.1.0"}},"contributes":{{"themes":[{}]}}}})",
                         i, i, i, themes);
    }
    return dir;
  }();
  return root;
}

ExtensionRegistry loaded_registry(BenchRuntime& runtime, const fs::path& states) {
  ExtensionRegistry registry(ExtensionStateStore(states, runtime.executor()), nullptr, "0.1.49");
  auto done = runtime.block_on(registry.initialize_with_scan_paths(
      {{(extension_folder() / "extensions").string(), ExtensionSource::Local}}));
  if (!done) throw std::runtime_error(done.error().display());
  return registry;
}

boost::asio::awaitable<void> stop_store(ExtensionStateStore store) { co_await store.shutdown(); }

// Another client that disables and enables `name` until it is dropped.
class OtherClientToggling {
 public:
  OtherClientToggling(BenchRuntime& runtime, ExtensionRegistry& registry, std::string name)
      : thread_([this, &runtime, &registry, name = std::move(name)] {
          for (int i = 0; !stop_; ++i) {
            if (i % 2 == 0) {
              (void)runtime.block_on(registry.disable_extension(name, std::nullopt));
            } else {
              (void)runtime.block_on(registry.enable_extension(name));
            }
          }
        }) {}
  ~OtherClientToggling() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_StartupLoad100ExtensionsWith5Themes(benchmark::State& state) {
  BenchRuntime runtime{1};
  const fs::path states = extension_folder() / "startup-states.json";
  for (auto _ : state) {
    auto registry = loaded_registry(runtime, states);
    benchmark::DoNotOptimize(registry.get_loaded_extensions().size());
    state.PauseTiming();
    runtime.block_on(stop_store(registry.state_store()));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupLoad100ExtensionsWith5Themes)->Unit(benchmark::kMillisecond);

// Another client keeps toggling ext-099 while this one enables and disables
// ext-000: the latency of one enable (and its disable).
void BM_EnableWhileAnotherClientToggles(benchmark::State& state) {
  BenchRuntime runtime{1};
  auto registry = loaded_registry(runtime, extension_folder() / "toggle-states.json");
  {
    OtherClientToggling other(runtime, registry, "ext-099");
    for (auto _ : state) {
      (void)runtime.block_on(registry.disable_extension("ext-000", std::nullopt));
      (void)runtime.block_on(registry.enable_extension("ext-000"));
    }
  }
  runtime.block_on(stop_store(registry.state_store()));
}
BENCHMARK(BM_EnableWhileAnotherClientToggles)->UseRealTime();

// List reads (the summaries of all 100) while another client toggles.
void BM_ListReadsWhileAnotherClientToggles(benchmark::State& state) {
  BenchRuntime runtime{1};
  auto registry = loaded_registry(runtime, extension_folder() / "list-states.json");
  {
    OtherClientToggling other(runtime, registry, "ext-050");
    for (auto _ : state) benchmark::DoNotOptimize(registry.get_loaded_extensions());
    state.SetItemsProcessed(state.iterations());
  }
  runtime.block_on(stop_store(registry.state_store()));
}
BENCHMARK(BM_ListReadsWhileAnotherClientToggles)->UseRealTime();

// 1,000 toggles as fast as a client can send them: how many times the states
// file is written (counter `writes`). The smoke run toggles 50 times.
void BM_StateFileWritesPer1000Toggles(benchmark::State& state) {
  BenchRuntime runtime{1};
  double writes = 0;
  for (auto _ : state) {
    auto registry = loaded_registry(runtime, extension_folder() / "writes-states.json");
    const auto before = registry.state_store().writes();
    for (int i = 0; i < mirbex::bench::measured_or_smoke(500, 25); ++i) {
      (void)runtime.block_on(registry.disable_extension("ext-010", std::nullopt));
      (void)runtime.block_on(registry.enable_extension("ext-010"));
    }
    runtime.block_on(stop_store(registry.state_store()));
    writes = static_cast<double>(registry.state_store().writes() - before);
  }
  state.counters["writes"] = writes;
}
BENCHMARK(BM_StateFileWritesPer1000Toggles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(3));

}  // namespace
