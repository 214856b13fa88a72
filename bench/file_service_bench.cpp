// The file service's heavy paths: a listing of 100,000 files under nested
// ignore files (cold walk, then cached), a folder of 50,000 entries browsed,
// a 256 MiB read and a 100 MiB image as a data URL. Peak resident memory is
// reported as the counter peak_rss_mb (the process's high-water mark, so read
// it against the benchmark that raised it).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "mirbex/file/browse.hpp"
#include "mirbex/file/service.hpp"

namespace {

namespace fs = std::filesystem;

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

const fs::path& base() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "mirbex-file-bench";
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// 100 folders of 10 folders of 100 files, each top folder with its own
// .gitignore, one ignore file at the top.
const fs::path& big_workspace() {
  static const fs::path ws = [] {
    const fs::path root = base() / "ws";
    std::ofstream(root / ".gitignore") << "*.tmp\nnode_modules/\n";
    for (int a = 0; a < 100; ++a) {
      const fs::path top = root / ("pkg" + std::to_string(a));
      fs::create_directories(top);
      std::ofstream(top / ".gitignore") << "*.log\n!keep.log\nbuild/\n";
      for (int b = 0; b < 10; ++b) {
        const fs::path mid = top / ("src" + std::to_string(b));
        fs::create_directories(mid);
        for (int c = 0; c < 100; ++c) std::ofstream(mid / ("f" + std::to_string(c) + ".cpp"));
      }
    }
    return root;
  }();
  return ws;
}

void BM_ListWorkspaceCold(benchmark::State& state) {
  const auto& ws = big_workspace();
  std::size_t n = 0;
  for (auto _ : state) n = mirbex::file::list_workspace_files_sync(ws, 200'000).size();
  state.counters["files"] = static_cast<double>(n);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ListWorkspaceCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListWorkspaceCached(benchmark::State& state) {
  const auto& ws = big_workspace();
  mirbex::file::FileService service(nullptr, {base()});
  (void)run(service.list_workspace_files(ws.string()));
  for (auto _ : state) benchmark::DoNotOptimize(run(service.list_workspace_files(ws.string())));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ListWorkspaceCached)->Unit(benchmark::kMillisecond);

void BM_BrowseFiftyThousand(benchmark::State& state) {
  const fs::path folder = base() / "browse";
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    for (int i = 0; i < 50'000; ++i) std::ofstream(folder / ("e" + std::to_string(i)));
  }
  const mirbex::file::Paths roots{"/"};
  for (auto _ : state) benchmark::DoNotOptimize(mirbex::file::browse(folder.string(), true, roots));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BrowseFiftyThousand)->Unit(benchmark::kMillisecond);

void BM_ReadLargeFile(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path file = base() / ("big" + std::to_string(mib) + ".png");
  if (!fs::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) out << chunk;
  }
  mirbex::file::FileService service(nullptr, {base()});
  const bool image = state.range(1) != 0;
  for (auto _ : state) {
    if (image) {
      benchmark::DoNotOptimize(run(service.get_image_base64(file.string(), std::nullopt)));
    } else {
      benchmark::DoNotOptimize(run(service.read_file_buffer(file.string(), std::nullopt)));
    }
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ReadLargeFile)->Args({256, 0})->Args({100, 1})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
