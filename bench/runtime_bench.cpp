// Runtime foundations: children started and collected whole through
// spawn::Builder::output() (children per second, /bin/true and a child that
// writes 64 KiB), and materialize_directory copying a runtime-like tree of
// 20,000 files in 200 folders with a few links (files per second).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/spawn.hpp"

// Times starting and collecting a child process and copying a large directory tree, each beside a
// baseline: posix_spawn with waitpid for the children, cp -a for the copy. Both baselines go
// through run_plain, and the library's children go through run_children. Scratch data lives below
// one folder per process, made on first use and removed at exit. The source tree is built once,
// before the timing loop of whichever copy benchmark runs first.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using mirbex::runtime::spawn::Builder;

fs::path runtime_bench_root() {
  static const fs::path root = [] {
    auto p = fs::temp_directory_path() / ("mirbex-runtime-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    // The handler is registered while root is still being initialized, so root is destroyed before
    // it runs. It therefore builds the path again, and the two expressions must stay the same.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("mirbex-runtime-bench-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return root;
}

void run_children(benchmark::State& state, const Builder& builder) {
  boost::asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // co_spawn only queues the coroutine here; nothing runs until io.run(), so get() must come
    // after it or it would wait for ever.
    auto future = boost::asio::co_spawn(io, builder.output(), boost::asio::use_future);
    // run() leaves the context stopped when it runs out of work. Without restart() the second
    // iteration's run() would return at once.
    io.restart();
    io.run();
    auto out = future.get();
    if (!out || !out->success()) {
      state.SkipWithError("the child failed");
      return;
    }
    bytes += out->stdout_bytes.size();
  }
  state.counters["children_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_OutputOfTrue(benchmark::State& state) { run_children(state, Builder::clean_cli("/bin/true")); }
BENCHMARK(BM_OutputOfTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OutputOf64KiB(benchmark::State& state) {
  Builder writer = Builder::clean_cli("/bin/sh");
  writer.args({"-c", "head -c 65536 /dev/zero"});
  run_children(state, writer);
}
BENCHMARK(BM_OutputOf64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: posix_spawn and waitpid, nothing else (the ratio to it is the
// figure that matters on a loaded machine).
int run_plain(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  // The pointers lead into argv_text, which is taken by value and so stays writable and alive
  // until the child has been waited for.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code: exit code 1 gives 256, and 0 means a normal
  // exit with code 0.
  return status;
}

void BM_PlainSpawnOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (run_plain({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
  }
  state.counters["children_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSpawnOfTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 200 folders of 100 files (1 KiB each, every tenth executable) and a link
// in each folder.
const fs::path& twenty_thousand_files() {
  static const fs::path tree = [] {
    const auto root = runtime_bench_root() / "tree";
    const std::string body(1024, 'x');
    for (int d = 0; d < 200; ++d) {
      const auto dir = root / ("pkg" + std::to_string(d)) / "lib";
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        const auto file = dir / ("f" + std::to_string(f) + ".js");
        std::ofstream(file) << body;
        if (f % 10 == 0) fs::permissions(file, fs::perms(0755));
      }
      // The link target is relative to the link's own folder, so pkg7/main.js leads to
      // pkg7/lib/f0.js and a copied link stays inside the copy.
      fs::create_symlink("lib/f0.js", root / ("pkg" + std::to_string(d)) / "main.js");
    }
    return root;
  }();
  return tree;
}

void BM_MaterializeDirectory20000Files(benchmark::State& state) {
  const auto& source = twenty_thousand_files();
  const auto target = runtime_bench_root() / "copy";
  for (auto _ : state) {
    auto copied = mirbex::runtime::managed_resources::materialize_directory(source, target);
    if (!copied) {
      state.SkipWithError(copied.error().message().c_str());
      return;
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(20000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MaterializeDirectory20000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The same copy by cp -a, for the ratio.
void BM_CpArchive20000Files(benchmark::State& state) {
  const auto& source = twenty_thousand_files();
  const auto target = runtime_bench_root() / "cp-copy";
  for (auto _ : state) {
    std::error_code ec;
    // cp -a puts the source inside a target folder that already exists, as cp-copy/tree, so the
    // last round's copy has to go first.
    fs::remove_all(target, ec);
    if (run_plain({"/bin/cp", "-a", source.string(), target.string()}) != 0) state.SkipWithError("cp failed");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(20000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpArchive20000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
