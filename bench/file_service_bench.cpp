// The file service's heavy paths: a listing of 100,000 files under nested
// ignore files (cold walk, then cached), a folder of 50,000 entries browsed,
// a 256 MiB read and a 100 MiB image as a data URL, small reads and writes
// through the confinement road against the way before it, reads, zips and
// copies of files with a second name in a data folder of 30,000 entries
// against files with one, with 0, 30,000 and 300,000 more entries at the
// data folder's top, zips and reads 1 and 50 folders deep (apart and alternately
// in one run), workspace snapshots of
// 50,000 files, other requests' latency while a 256 MiB read is served, 50
// slow readers of an 84 MB file (its read-buffer, and a text's read), 10,000 changes under watches, and a
// copy of 300 small files beside a plain `cp` and one sync. Peak resident memory is reported as the counter
// peak_rss_mb (the process's high-water mark, so read it against the benchmark that raised it).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/api_types/websocket.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/browse.hpp"
#include "mirbex/file/routes.hpp"
#include "mirbex/file/service.hpp"
#include "mirbex/file/snapshot_service.hpp"
#include "mirbex/file/watch_service.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::bench::measured_or_smoke;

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
  static const fs::path dir = mirbex::bench::temp_folder("mirbex-file-bench");
  return dir;
}

// 100 folders of 10 folders of 100 files, each top folder with its own
// .gitignore, one ignore file at the top (5 top folders in the smoke run).
const fs::path& big_workspace() {
  static const fs::path ws = [] {
    const fs::path root = base() / "ws";
    std::ofstream(root / ".gitignore") << "*.tmp\nnode_modules/\n";
    const int tops = measured_or_smoke(100, 5);
    for (int a = 0; a < tops; ++a) {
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
BENCHMARK(BM_ListWorkspaceCold)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(3));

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
    const int entries = measured_or_smoke(50'000, 500);
    for (int i = 0; i < entries; ++i) std::ofstream(folder / ("e" + std::to_string(i)));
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
// 4 and 2 MiB in the smoke run.
BENCHMARK(BM_ReadLargeFile)
    ->Args({measured_or_smoke(256, 4), 0})
    ->Args({measured_or_smoke(100, 2), 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(2));

// ---------------------------------------------------------------------------
// Small reads and writes through the confinement road (the path opened below
// its root in one go, no link followed; writes replace the file through a
// temporary file beside it) against the way before it (the path resolved,
// tested against the roots, then opened again by name; writes truncated in
// place). Each iteration is one call of the service as a route makes it
// (the blocking-pool hop included); p50 and p99 are of the single calls, in
// microseconds. The file is 4 KiB, four folders deep under the root.

namespace before {

std::optional<std::string> read(const std::string& path, const mirbex::file::Roots& roots) {
  auto resolved = mirbex::file::validate_path(path, roots);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  mirbex::common::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

bool write(const std::string& path, const std::string& content, const mirbex::file::Roots& roots) {
  auto target = mirbex::file::validate_path_for_write(path, roots);
  if (!target) return false;
  mirbex::common::UniqueFd fd(
      ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  return fd && mirbex::common::write_fully(fd.get(), content).has_value();
}

}  // namespace before

const fs::path& small_file() {
  static const fs::path file = [] {
    const fs::path dir = base() / "road" / "a" / "b" / "c";
    fs::create_directories(dir);
    std::ofstream(dir / "f.txt") << std::string(4096, 'r');
    return dir / "f.txt";
  }();
  return file;
}

template <class Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// 0: through the road (FileService), 1: the way before it.
void BM_SmallRead(benchmark::State& state) {
  const std::string path = small_file().string();
  const mirbex::file::Roots roots{base() / "road"};
  mirbex::file::FileService service(nullptr, roots);
  if (state.range(0) == 0) {
    timed_calls(state, [&] { benchmark::DoNotOptimize(run(service.read_file_buffer(path, std::nullopt))); });
  } else {
    auto call = [&] { return before::read(path, roots); };
    auto hop = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return co_await mirbex::common::async::run_blocking(call);
    };
    timed_calls(state, [&] { benchmark::DoNotOptimize(run(hop())); });
  }
}
BENCHMARK(BM_SmallRead)->ArgName("before")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SmallWrite(benchmark::State& state) {
  const std::string path = small_file().string();
  const mirbex::file::Roots roots{base() / "road"};
  mirbex::file::FileService service(nullptr, roots);
  const std::string content(4096, 'w');
  if (state.range(0) == 0) {
    timed_calls(state, [&] { benchmark::DoNotOptimize(run(service.write_file(path, content, "", ""))); });
  } else {
    auto call = [&] { return before::write(path, content, roots); };
    auto hop = [&]() -> boost::asio::awaitable<bool> {
      co_return co_await mirbex::common::async::run_blocking(call);
    };
    timed_calls(state, [&] { benchmark::DoNotOptimize(run(hop())); });
  }
}
BENCHMARK(BM_SmallWrite)->ArgName("before")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Files with two names against a full data folder: a data folder of 30,000
// entries (an agent runtime's node_modules: 300 packages of 99 files, and
// the data key and database at its top) and a workspace of 300 files with
// one name and 300 whose second name lies in that runtime (as a package
// store links them). A read of one file, then a zip and a copy of the 300,
// each with one name (names:1) and with two (names:2), with `top` more
// entries at the data folder's top (empty files, as a job can make them in
// seconds): 0, 30,000 and 300,000. The check that no file is a guarded file
// of the data folder must cost the same in each. The smoke run has 3,000
// entries below the top, 0, 300 and 3,000 at it, and 30 files.

struct NamedFiles {
  fs::path data, ws, target;
  std::vector<std::string> one, two;
  mirbex::file::Roots roots;
};

const NamedFiles& named_files() {
  static const NamedFiles set = [] {
    NamedFiles s;
    const fs::path top = base() / "named";
    s.data = top / "data";
    s.ws = top / "ws";
    s.target = top / "target";
    fs::create_directories(s.ws);
    fs::create_directories(s.target);
    std::ofstream(s.data / "data-key") << "key";
    std::ofstream(s.data / "mirbex-backend.db") << "db";
    const int packages = measured_or_smoke(300, 30);
    const int files = 99;
    const std::string bytes(2048, 'n');
    for (int p = 0; p < packages; ++p) {
      const fs::path package = s.data / "runtime" / "node_modules" / ("pkg" + std::to_string(p));
      fs::create_directories(package);
      for (int f = 0; f < files; ++f) std::ofstream(package / ("m" + std::to_string(f) + ".js")) << bytes;
    }
    const int count = measured_or_smoke(300, 30);
    for (int i = 0; i < count; ++i) {
      const auto one = s.ws / ("one" + std::to_string(i) + ".js");
      std::ofstream(one) << bytes;
      s.one.push_back(one.string());
      const auto two = s.ws / ("two" + std::to_string(i) + ".js");
      fs::create_hard_link(s.data / "runtime" / "node_modules" / ("pkg" + std::to_string(i % packages)) /
                               ("m" + std::to_string(i / packages) + ".js"),
                           two);
      s.two.push_back(two.string());
    }
    s.roots = mirbex::file::Roots{s.ws, s.target};
    s.roots.excluded = {s.data};
    return s;
  }();
  return set;
}

const std::vector<std::string>& named(const benchmark::State& state) {
  return state.range(0) == 2 ? named_files().two : named_files().one;
}

// Makes or removes empty files at the data folder's top until `count` of
// them are there.
void fill_top(const benchmark::State& state) {
  static long made = 0;
  const long count = state.range(1);
  const auto& data = named_files().data;
  const auto name = [&](long i) { return data / ("job-" + std::to_string(i)); };
  for (; made < count; ++made) {
    const mirbex::common::UniqueFd fd(::open(name(made).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  for (; made > count; --made) ::unlink(name(made - 1).c_str());
}

// The rows: names 1 and 2 with each count of entries at the top.
void top_rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"names", "top"});
  for (const long top : {0L, measured_or_smoke(30'000L, 300L), measured_or_smoke(300'000L, 3'000L)})
    for (const long names : {1L, 2L}) b->Args({names, top});
}

void BM_ReadOfANamedFile(benchmark::State& state) {
  const auto& set = named_files();
  fill_top(state);
  mirbex::file::FileService service(nullptr, set.roots);
  const std::string path = named(state).front();
  // Once before timing: the first check after the top changed may list it.
  (void)run(service.read_file_buffer(path, std::nullopt));
  timed_calls(state, [&] {
    auto read = run(service.read_file_buffer(path, std::nullopt));
    if (!read || !*read) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  });
}
BENCHMARK(BM_ReadOfANamedFile)->Apply(top_rows)->Unit(benchmark::kMicrosecond);

void BM_ZipOfNamedFiles(benchmark::State& state) {
  const auto& set = named_files();
  fill_top(state);
  mirbex::file::FileService service(nullptr, set.roots);
  std::vector<mirbex::file::ZipEntry> entries;
  for (const auto& path : named(state))
    entries.push_back({fs::path(path).filename().string(), std::nullopt, path});
  const std::string archive = (set.target / "named.zip").string();
  (void)run(service.read_file_buffer(named(state).front(), std::nullopt));
  for (auto _ : state) {
    auto written = run(service.create_zip(archive, entries, std::nullopt));
    if (!written || !*written) state.SkipWithError("the zip failed");
  }
  state.counters["files"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_ZipOfNamedFiles)->Apply(top_rows)->Unit(benchmark::kMillisecond);

// The path's depth: a workspace 1 and 50 folders below the root, with a
// data folder beside the root's top (as a server has it); a zip of its 300
// files of 2 KB and a read of one, whose time should not grow with the
// depth. The smoke run: 30 files, depth 1 and 5.
struct DeepWorkspace {
  mirbex::file::Roots roots;
  std::vector<std::string> files;
  fs::path target;
};
const DeepWorkspace& deep_workspace(int depth) {
  static std::map<int, DeepWorkspace> made;
  auto& out = made[depth];
  if (!out.files.empty()) return out;
  const fs::path root = base() / ("depth" + std::to_string(depth));
  fs::path ws = root;
  for (int i = 0; i < depth; ++i) ws /= "level" + std::to_string(i);
  fs::create_directories(ws);
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / "data-key") << "key";
  const std::string text(2048, 'x');
  for (int i = 0; i < measured_or_smoke(300, 30); ++i) {
    const auto file = ws / ("f" + std::to_string(i) + ".txt");
    std::ofstream(file) << text;
    out.files.push_back(file.string());
  }
  out.roots = mirbex::file::Roots{root};
  out.roots.excluded = {root / "data"};
  out.target = ws;
  return out;
}

void depth_rows(benchmark::internal::Benchmark* b) {
  b->ArgName("depth");
  for (const long depth : {1L, measured_or_smoke(50L, 5L)}) b->Arg(depth);
}

void BM_ZipAtDepth(benchmark::State& state) {
  const auto& set = deep_workspace(static_cast<int>(state.range(0)));
  mirbex::file::FileService service(nullptr, set.roots);
  std::vector<mirbex::file::ZipEntry> entries;
  for (const auto& path : set.files)
    entries.push_back({fs::path(path).filename().string(), std::nullopt, path});
  const std::string archive = (set.target / "all.zip").string();
  timed_calls(state, [&] {
    auto written = run(service.create_zip(archive, entries, std::nullopt));
    if (!written || !*written) state.SkipWithError("the zip failed");
  });
}
BENCHMARK(BM_ZipAtDepth)->Apply(depth_rows)->Unit(benchmark::kMillisecond);

void BM_ReadAtDepth(benchmark::State& state) {
  const auto& set = deep_workspace(static_cast<int>(state.range(0)));
  mirbex::file::FileService service(nullptr, set.roots);
  const std::string path = set.files.front();
  timed_calls(state, [&] {
    auto read = run(service.read_file_buffer(path, std::nullopt));
    if (!read || !*read) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  });
}
BENCHMARK(BM_ReadAtDepth)->Apply(depth_rows)->Unit(benchmark::kMicrosecond);

// The same pair in one run, measured alternately (call after call, so that
// a busy machine weighs on both alike): the
// median of each and their ratio, for a zip of the 300 files and a read of
// one.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Call>
double timed_us(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_DepthPairAlternately(benchmark::State& state) {
  const int deep = static_cast<int>(measured_or_smoke(50L, 5L));
  const DeepWorkspace* sets[] = {&deep_workspace(1), &deep_workspace(deep)};
  struct Side {
    std::unique_ptr<mirbex::file::FileService> service;
    std::vector<mirbex::file::ZipEntry> entries;
    std::string archive;
    std::vector<double> zips, reads;
  } sides[2];
  for (int i = 0; i < 2; ++i) {
    sides[i].service = std::make_unique<mirbex::file::FileService>(nullptr, sets[i]->roots);
    for (const auto& path : sets[i]->files)
      sides[i].entries.push_back({fs::path(path).filename().string(), std::nullopt, path});
    sides[i].archive = (sets[i]->target / "pair.zip").string();
  }
  const auto zip = [&](Side& side) {
    auto written = run(side.service->create_zip(side.archive, side.entries, std::nullopt));
    if (!written || !*written) state.SkipWithError("the zip failed");
  };
  const auto read = [&](Side& side, const std::string& path) {
    auto got = run(side.service->read_file(path, std::nullopt));
    if (!got || !*got) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(got);
  };
  // Which goes first changes every time, so that neither is always the
  // one that follows the other's writes and sync.
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int i = (first + k) % 2;
      sides[i].zips.push_back(timed_us([&] { zip(sides[i]); }));
    }
    for (int round = 0; round < 20; ++round)
      for (int k = 0; k < 2; ++k) {
        const int i = (first + k + round) % 2;
        sides[i].reads.push_back(timed_us([&] { read(sides[i], sets[i]->files.front()); }));
      }
    first = 1 - first;
  }
  const double zip1 = median(sides[0].zips), zip_deep = median(sides[1].zips);
  const double read1 = median(sides[0].reads), read_deep = median(sides[1].reads);
  state.counters["deep"] = deep;
  state.counters["zip_1_us"] = zip1;
  state.counters["zip_deep_us"] = zip_deep;
  state.counters["zip_ratio"] = zip1 > 0 ? zip_deep / zip1 : 0;
  state.counters["read_1_us"] = read1;
  state.counters["read_deep_us"] = read_deep;
  state.counters["read_ratio"] = read1 > 0 ? read_deep / read1 : 0;
}
BENCHMARK(BM_DepthPairAlternately)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(100))
    ->UseRealTime();

void BM_CopyOfNamedFiles(benchmark::State& state) {
  const auto& set = named_files();
  fill_top(state);
  mirbex::file::FileService service(nullptr, set.roots);
  const auto into = set.target / "copies";
  (void)run(service.read_file_buffer(named(state).front(), std::nullopt));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    auto copied = run(service.copy_files_to_workspace(named(state), into.string(), std::nullopt));
    if (!copied || !copied->failed_files.empty()) state.SkipWithError("the copy failed");
  }
  state.counters["files"] = static_cast<double>(named(state).size());
}
BENCHMARK(BM_CopyOfNamedFiles)->Apply(top_rows)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// A copy of 300 small files (2 KiB each) into a workspace through the
// service, beside its floor in the same iteration: the same files copied as
// `cp` copies them (each opened, read and written to a new file), then made
// durable by one sync of the target's file system (`sync -f`; what the
// service's copy does too, so that every file is on the disk before it is
// named), and the same `cp` followed by a sync of the folder alone (`sync
// dir`, which leaves the files' data unsynced: the cheaper floor).
// copy_ms, floor_ms and floor_dir_ms are medians of the iterations; ratio is
// copy_ms / floor_ms. The folders are on the disk of the bench's temporary
// folder. The smoke run copies 30 files.

struct SmallFiles {
  fs::path top, src;
  std::vector<std::string> files;
  mirbex::file::Roots roots;
};

const SmallFiles& small_files() {
  static const SmallFiles set = [] {
    SmallFiles s;
    s.top = base() / "small-copy";
    s.src = s.top / "src";
    fs::create_directories(s.src);
    fs::create_directories(base() / "small-copy-data");
    std::ofstream(base() / "small-copy-data" / "data-key") << "key";
    const std::string bytes(2048, 'c');
    for (int i = 0; i < measured_or_smoke(300, 30); ++i) {
      const auto file = s.src / ("file" + std::to_string(i) + ".txt");
      std::ofstream(file) << bytes;
      s.files.push_back(file.string());
    }
    s.roots = mirbex::file::Roots{s.top};
    s.roots.excluded = {base() / "small-copy-data"};
    return s;
  }();
  return set;
}

// `cp` of the files into `into`; the folder, open.
mirbex::common::UniqueFd plain_copy(const std::vector<std::string>& files, const fs::path& into) {
  char buffer[65536];
  for (const auto& file : files) {
    const mirbex::common::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto target = into / fs::path(file).filename();
    const mirbex::common::UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in || !out) return {};
    for (;;) {
      const auto n = ::read(in.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      if (!mirbex::common::write_fully(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
        return {};
    }
  }
  return mirbex::common::UniqueFd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void BM_CopyOfSmallFiles(benchmark::State& state) {
  const auto& set = small_files();
  mirbex::file::FileService service(nullptr, set.roots);
  const auto into = set.top / "into";
  const auto floor_into = set.top / "floor";
  const auto dir_into = set.top / "floor-dir";
  std::vector<double> copy_ms, floor_ms, dir_ms;
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    for (const auto& folder : {into, floor_into, dir_into}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    ::sync();  // nothing of the previous iteration left to write
    auto start = std::chrono::steady_clock::now();
    auto floor = plain_copy(set.files, floor_into);
    if (!floor || ::syncfs(floor.get()) != 0) state.SkipWithError("the plain copy failed");
    floor_ms.push_back(since(start));
    start = std::chrono::steady_clock::now();
    auto dir = plain_copy(set.files, dir_into);
    if (!dir || ::fsync(dir.get()) != 0) state.SkipWithError("the plain copy failed");
    dir_ms.push_back(since(start));
    ::sync();
    start = std::chrono::steady_clock::now();
    auto copied = run(service.copy_files_to_workspace(set.files, into.string(), std::nullopt));
    copy_ms.push_back(since(start));
    if (!copied || copied->copied_files.size() != set.files.size()) state.SkipWithError("the copy failed");
  }
  state.counters["files"] = static_cast<double>(set.files.size());
  state.counters["copy_ms"] = median(copy_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["floor_dir_ms"] = median(dir_ms);
  state.counters["ratio"] = median(floor_ms) > 0 ? median(copy_ms) / median(floor_ms) : 0;
}
BENCHMARK(BM_CopyOfSmallFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(7))
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Workspace snapshots on a workspace of 50,000 files (50 folders of 1,000
// files of 200 bytes, plus a node_modules folder the exclude list keeps
// out): init (the whole tree hashed and committed), then compare, clean and
// with 100 files edited and 100 added. Snapshot folders go to the bench's
// own temporary folder. The smoke run has 10 folders of 100 files.

const fs::path& snapshot_workspace() {
  static const fs::path ws = [] {
    ::setenv("TMPDIR", (base() / "tmp").c_str(), 1);
    fs::create_directories(base() / "tmp");
    const fs::path root = base() / "snapshot-ws";
    const std::string text(200, 's');
    const int folders = measured_or_smoke(50, 10);
    const int files = measured_or_smoke(1000, 100);
    for (int a = 0; a < folders; ++a) {
      const fs::path dir = root / ("mod" + std::to_string(a));
      fs::create_directories(dir);
      for (int b = 0; b < files; ++b)
        std::ofstream(dir / ("f" + std::to_string(b) + ".ts")) << text << a << b;
    }
    fs::create_directories(root / "node_modules" / "dep");
    for (int b = 0; b < 1000; ++b) std::ofstream(root / "node_modules" / "dep" / ("m" + std::to_string(b)));
    return root;
  }();
  return ws;
}

void BM_SnapshotInit(benchmark::State& state) {
  const std::string ws = snapshot_workspace().string();
  mirbex::file::SnapshotService service;
  for (auto _ : state) {
    auto info = run(service.init(ws));
    if (!info) state.SkipWithError(info.error().text().c_str());
    state.PauseTiming();
    (void)run(service.dispose(ws));
    state.ResumeTiming();
  }
  state.counters["files"] = measured_or_smoke(50'000, 1'000);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SnapshotInit)->Unit(benchmark::kMillisecond)->Iterations(mirbex::bench::iterations(3));

void BM_SnapshotCompare(benchmark::State& state) {
  const auto& root = snapshot_workspace();
  const std::string ws = root.string();
  const auto edits = static_cast<int>(state.range(0));
  mirbex::file::SnapshotService service;
  if (!run(service.init(ws))) state.SkipWithError("init failed");
  for (int i = 0; i < edits; ++i) {
    std::ofstream(root / "mod7" / ("f" + std::to_string(i) + ".ts")) << "edited " << i;
    std::ofstream(root / "mod8" / ("new" + std::to_string(i) + ".ts")) << "new " << i;
  }
  std::size_t changes = 0;
  for (auto _ : state) {
    auto result = run(service.compare(ws));
    if (!result) state.SkipWithError(result.error().text().c_str());
    changes = result ? result->unstaged.size() : 0;
  }
  // The workspace as it was, for the next run.
  for (int i = 0; i < edits; ++i) {
    fs::remove(root / "mod8" / ("new" + std::to_string(i) + ".ts"));
    std::ofstream(root / "mod7" / ("f" + std::to_string(i) + ".ts")) << std::string(200, 's') << 7 << i;
  }
  (void)run(service.dispose(ws));
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SnapshotCompare)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Other requests' latency while a 256 MiB read is served: the file routes on
// a real loopback HTTP server (its own workers, one per allowed CPU), one
// client reading the file through /api/fs/read-buffer while another sends
// small metadata requests one after the other; their p50 and slowest, against
// the same requests on an idle server.

struct FileServer {
  mirbex::common::async::Runtime rt{2};
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;

  FileServer() {
    auto router = std::make_shared<mirbex::http::Router>();
    mirbex::file::FileRouterState state;
    state.allowed_roots = {base()};
    state.file_service = std::make_shared<mirbex::file::FileService>(nullptr, state.allowed_roots);
    mirbex::file::file_routes(router->group(std::move(state)));
    router->layer(mirbex::http::error_envelope_layer());
    auto bound = mirbex::http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  ~FileServer() { rt.block_on(server->shutdown()); }
};

// One POST with a JSON body on a fresh connection, its reply read to the end
// and dropped; the status (0 when the exchange failed).
int post_discarding(unsigned short port, const std::string& target, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  char buffer[65536];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
  }
  ::close(fd);
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

double percentile_us(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_OtherRequestsDuringLargeRead(benchmark::State& state) {
  // 8 MiB in the smoke run.
  const int mib = measured_or_smoke(256, 8);
  const fs::path big = base() / ("big" + std::to_string(mib) + ".bin");
  if (!fs::exists(big)) {
    std::ofstream out(big, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < mib; ++i) out << chunk;
  }
  const fs::path small = base() / "small.txt";
  std::ofstream(small) << "small";
  FileServer served;
  const std::string small_body = R"({"path":")" + small.string() + R"("})";
  const auto timed_small = [&](std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    if (post_discarding(served.port, "/api/fs/metadata", small_body) != 200) state.SkipWithError("metadata");
    into.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  };
  std::vector<double> idle, during, big_ms;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) timed_small(idle);
    std::atomic<bool> done{false};
    int big_status = 0;
    double big_elapsed = 0;
    std::thread reader([&] {
      const auto start = std::chrono::steady_clock::now();
      big_status =
          post_discarding(served.port, "/api/fs/read-buffer", R"({"path":")" + big.string() + R"("})");
      big_elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      done = true;
    });
    while (!done) timed_small(during);
    reader.join();
    big_ms.push_back(big_elapsed);
    if (big_status != 200) state.SkipWithError("read-buffer failed");
  }
  state.counters["big_read_ms"] = percentile_us(big_ms, 0.5);
  state.counters["idle_p50_us"] = percentile_us(idle, 0.5);
  state.counters["idle_max_us"] = percentile_us(idle, 1.0);
  state.counters["during_p50_us"] = percentile_us(during, 0.5);
  state.counters["during_max_us"] = percentile_us(during, 1.0);
  state.counters["during_requests"] = static_cast<double>(during.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_OtherRequestsDuringLargeRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(2))
    ->UseRealTime();

// ---------------------------------------------------------------------------
// Slow readers of a large file: 50 clients ask /api/fs/read-buffer of an
// 84 MB file (or /api/fs/read of an 84 MB text) on the real loopback server and read their replies slowly
// (small receive buffers, 8 KiB at a time in turn); the server's resident
// memory once every reply is under way, against the same server idle, and
// then each reply read to its end and checked whole (its length, its last
// bytes). The smoke run: 5 readers of 2 MB.

// The resident memory of the process now (not its high-water mark), in MB.
double rss_now_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A reply read a piece at a time: its head, then its chunked body counted
// (its data bytes and their last few kept).
struct SlowReply {
  int fd = -1;
  std::string head;
  bool in_body = false;
  std::string pending;  // chunked framing not taken yet
  std::size_t chunk_left = 0;
  std::uint64_t data = 0;
  std::string last;
  bool ended = false;

  // Takes what arrived; false once the connection ended.
  bool take(const char* bytes, std::size_t n) {
    if (!in_body) {
      head.append(bytes, n);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      pending = head.substr(end + 4);
      head.resize(end);
      in_body = true;
    } else {
      pending.append(bytes, n);
    }
    for (;;) {
      if (chunk_left == SIZE_MAX) {
        if (pending.size() < 2) return true;
        pending.erase(0, 2);
        chunk_left = 0;
        continue;
      }
      if (chunk_left > 0) {
        const std::size_t take = std::min(chunk_left, pending.size());
        if (take == 0) return true;
        data += take;
        last = (last + pending.substr(0, take));
        if (last.size() > 8) last.erase(0, last.size() - 8);
        pending.erase(0, take);
        chunk_left -= take;
        if (chunk_left == 0) chunk_left = SIZE_MAX;  // its CRLF next
        continue;
      }
      const auto line = pending.find("\r\n");
      if (line == std::string::npos) return true;
      const std::size_t size = std::stoul(pending.substr(0, line), nullptr, 16);
      pending.erase(0, line + 2);
      if (size == 0) {
        ended = true;
        return true;
      }
      chunk_left = size;
    }
  }
};

// 0: /api/fs/read-buffer of a binary file (its Base64), 1: /api/fs/read of
// a text (escaped as a JSON string).
void BM_SlowReadersOfALargeFile(benchmark::State& state) {
  const bool text = state.range(0) == 1;
  const int mb = measured_or_smoke(84, 2);
  const int readers = measured_or_smoke(50, 5);
  const fs::path big = base() / ("slow" + std::to_string(mb) + (text ? ".txt" : ".bin"));
  if (!fs::exists(big)) {
    std::ofstream out(big, std::ios::binary);
    std::string chunk;
    if (text) {
      for (int i = 0; chunk.size() < 1000 * 1000; ++i) chunk += "line " + std::to_string(i) + " \"q\"\n";
      chunk.resize(1000 * 1000 - 1);
      chunk += '\n';
    } else {
      chunk.assign(1000 * 1000, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    }
    for (int i = 0; i < mb; ++i) out << chunk;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(mb) * 1000 * 1000;
  std::uint64_t data_bytes = (size + 2) / 3 * 4;
  if (text) {
    // The text escaped a piece at a time (the escapes are of single bytes).
    data_bytes = 0;
    std::ifstream in(big, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      std::string escaped;
      mirbex::common::json::write_string(
          escaped, std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
      data_bytes += escaped.size() - 2;
    }
  }
  const std::uint64_t expected =
      std::string_view(R"({"success":true,"data":")").size() + data_bytes + std::string_view(R"("})").size();
  FileServer served;
  const std::string body = R"({"path":")" + big.string() + R"("})";
  const std::string request = std::string(text ? "POST /api/fs/read" : "POST /api/fs/read-buffer") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  double idle = 0, loaded = 0;
  int whole = 0;
  for (auto _ : state) {
    idle = rss_now_mb();
    std::vector<SlowReply> replies(static_cast<std::size_t>(readers));
    for (auto& reply : replies) {
      reply.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int small = 4096;
      ::setsockopt(reply.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(served.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(reply.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        state.SkipWithError("connect");
      (void)::send(reply.fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    char buffer[8192];
    const auto read_some = [&](SlowReply& reply, std::size_t bytes) {
      while (bytes > 0 && !reply.ended) {
        const auto n = ::recv(reply.fd, buffer, std::min(bytes, sizeof buffer), 0);
        if (n <= 0) return false;
        reply.take(buffer, static_cast<std::size_t>(n));
        bytes -= static_cast<std::size_t>(n);
      }
      return true;
    };
    // Every reply under way: 256 KiB of each read, 8 KiB at a time in turn.
    for (int round = 0; round < 32; ++round)
      for (auto& reply : replies) (void)read_some(reply, sizeof buffer);
    loaded = rss_now_mb();
    // Then every reply to its end, all of them in turn (a reply left
    // unread for long would be cut off by the server's pace rule).
    std::vector<pollfd> open;
    for (auto& reply : replies) open.push_back({reply.fd, POLLIN, 0});
    std::size_t left = replies.size();
    while (left > 0 && ::poll(open.data(), open.size(), 10'000) > 0) {
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i].fd < 0 || (open[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto& reply = replies[i];
        const auto n = ::recv(reply.fd, buffer, sizeof buffer, 0);
        if (n > 0) reply.take(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || reply.ended) {
          open[i].fd = -1;
          --left;
        }
      }
    }
    whole = 0;
    for (auto& reply : replies) {
      ::close(reply.fd);
      if (reply.head.starts_with("HTTP/1.1 200") && reply.ended && reply.data == expected &&
          reply.last.ends_with(R"("})"))
        ++whole;
    }
  }
  state.counters["readers"] = readers;
  state.counters["idle_rss_mb"] = idle;
  state.counters["rss_with_readers_mb"] = loaded;
  state.counters["above_idle_mb"] = loaded - idle;
  state.counters["whole_replies"] = whole;
  if (whole != readers) state.SkipWithError("a reply did not arrive whole");
}
BENCHMARK(BM_SlowReadersOfALargeFile)
    ->ArgName("text")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// ---------------------------------------------------------------------------
// 10,000 changes under watches: an office watch over a workspace where
// 10,000 documents appear (100 folders made after the watch began, 100 each),
// and file watches on 100 files written 100 times each. The time until the
// last event is in, and how many came (one per new document; one per file
// per 200 ms burst). The smoke run makes 10 folders and writes 3 times.

class CountingBus final : public mirbex::realtime::EventBroadcaster {
 public:
  void broadcast(mirbex::api_types::WebSocketMessage message) override {
    if (message.name == "workspaceOfficeWatch.fileAdded") ++office;
    if (message.name == "fileWatch.fileChanged") ++files;
  }
  std::atomic<std::size_t> office{0}, files{0};
};

template <class Done>
bool wait_for(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BM_TenThousandChangesUnderWatches(benchmark::State& state) {
  mirbex::common::async::Runtime rt(2);
  mirbex::common::async::TaskGroup tasks(rt.executor(), "bench");
  auto bus = std::make_shared<CountingBus>();
  auto spawn = [&tasks](boost::asio::awaitable<void> task, std::string name) {
    return tasks.spawn(std::move(task), std::move(name));
  };
  auto watches = mirbex::file::FileWatchService::create(bus, spawn);
  if (!watches) {
    state.SkipWithError("no watcher");
    return;
  }
  const auto& service = *watches;
  int round = 0;
  double office_ms = 0, files_ms = 0;
  const int folders = measured_or_smoke(100, 10);
  const int passes = measured_or_smoke(100, 3);
  for (auto _ : state) {
    const fs::path ws = base() / ("watched" + std::to_string(round++));
    fs::create_directories(ws / "flat");
    if (!rt.block_on(service->start_office_watch("bench", ws.string()))) state.SkipWithError("office watch");
    bus->office = 0;
    auto start = std::chrono::steady_clock::now();
    for (int d = 0; d < folders; ++d) {
      const fs::path dir = ws / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("doc" + std::to_string(f) + ".docx")) << "x";
    }
    wait_for([&] { return bus->office >= static_cast<std::size_t>(folders) * 100; },
             std::chrono::seconds(30));
    office_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::vector<fs::path> files;
    for (int f = 0; f < 100; ++f) {
      files.push_back(ws / "flat" / ("w" + std::to_string(f) + ".txt"));
      std::ofstream(files.back()) << "0";
      if (!rt.block_on(service->start_watch("bench", files.back().string())))
        state.SkipWithError("file watch");
    }
    bus->files = 0;
    start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass)
      for (const auto& file : files) std::ofstream(file) << pass;
    wait_for([&] { return bus->files >= 100; }, std::chrono::seconds(30));
    files_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (void)rt.block_on(service->stop_all_watches("bench"));
    (void)rt.block_on(service->stop_office_watch("bench", ws.string()));
  }
  state.counters["office_events"] = static_cast<double>(bus->office.load());
  state.counters["office_ms"] = office_ms;
  state.counters["file_events"] = static_cast<double>(bus->files.load());
  state.counters["file_writes_ms"] = files_ms;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  rt.block_on(tasks.shutdown(std::chrono::seconds(5)));
}
BENCHMARK(BM_TenThousandChangesUnderWatches)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
