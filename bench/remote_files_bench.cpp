// One page of "file.list" as a paired phone asks for it, in folders of
// 10,000 and 100,000 entries: the first step on the request's parameters,
// the port naming the workspace folder, the file job on the blocking pool
// (open and verify the root, list and sort the whole folder), the page of
// 100 entries with their cursors and the answer written as the phone gets
// it. The first page, and the page after a cursor half way through.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/tunnel/remote/file_methods.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "smoke.hpp"

namespace {

namespace remote = mirbex::tunnel::remote;
namespace rpc = mirbex::tunnel::rpc;
using mirbex::Json;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

// A folder of `n` empty files (one in ten a sub-folder), made once per size.
class BigFolder {
 public:
  explicit BigFolder(std::size_t n) {
    char pattern[] = "/tmp/mirbex-remote-files-bench-XXXXXX";
    base_ = ::mkdtemp(pattern);
    std::filesystem::create_directory(base_ / "root");
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = (i % 3 == 0 ? "File-" : "file-") + std::to_string(i * 7919 % n) + ".txt";
      if (i % 10 == 0) {
        std::filesystem::create_directory(base_ / "root" / ("dir-" + std::to_string(i)));
      } else {
        ::close(::open((base_ / "root" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      }
    }
    root_ = mirbex::confined_fs::real_path_of_dir((base_ / "root").string()).value();
  }
  ~BigFolder() { std::filesystem::remove_all(base_); }
  const std::string& root() const { return root_; }

 private:
  std::filesystem::path base_;
  std::string root_;
};

const BigFolder& folder_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<BigFolder>> folders;
  auto& slot = folders[n];
  if (!slot) slot = std::make_unique<BigFolder>(n);
  return *slot;
}

class OneRoot final : public remote::FilePort {
 public:
  explicit OneRoot(std::string root) : root_(std::move(root)) {}
  remote::PortTask<std::string> root_of(std::string) override { co_return root_; }

 private:
  std::string root_;
};

rpc::Params params_of(const Json& object) {
  rpc::Members members;
  for (const auto& [key, value] : object.items()) members.emplace(key, value);
  return rpc::Params(std::move(members));
}

void ListingPage(benchmark::State& state, bool from_middle) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& folder = folder_of(n);
  mirbex::common::async::Runtime rt(2);
  auto methods = remote::file_methods(std::make_shared<OneRoot>(folder.root()),
                                      std::make_shared<rpc::DeviceAllowances>());
  const rpc::Method& list = *methods.at(0);
  mirbex::tunnel::Bytes32 id{};
  id.fill(1);
  const mirbex::tunnel::DeviceId device(id);
  auto standing = std::make_shared<rpc::Standing>();
  auto sections = std::make_shared<rpc::Tally>();
  auto call = [&] {
    return rpc::Call(rpc::ChannelInfo{device, 1, 1, 0}, rpc::SessionKey{1}, 1, device, std::nullopt, standing,
                     rpc::EventSink{}, nullptr, sections);
  };
  auto page = [&](const Json& asked) {
    auto accepted = rpc::accepted(list, params_of(asked));
    return rt.block_on((*accepted)(call())).value();
  };

  Json asked = Json::object({{"session_id", "s1"}});
  if (from_middle) {
    // Walk to the page that starts half way through.
    Json walk = Json::object({{"limit", 200}, {"session_id", "s1"}});
    for (std::size_t seen = 0; seen + 200 <= n / 2;) {
      const Json got = page(walk);
      seen += got["items"].size();
      walk["cursor"] = got["next"];
    }
    asked["cursor"] = walk["cursor"];
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Json got = page(asked);
    const std::string answer = rpc::response_ok(1, got);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FileListFirstPage(benchmark::State& state) { ListingPage(state, false); }
void BM_FileListPageAfterCursor(benchmark::State& state) { ListingPage(state, true); }

// The smoke run lists folders of 500 and 1,000 entries (the walk to the
// middle still takes pages).
const std::int64_t kSmallFolder = mirbex::bench::measured_or_smoke<std::int64_t>(10'000, 500);
const std::int64_t kLargeFolder = mirbex::bench::measured_or_smoke<std::int64_t>(100'000, 1'000);

BENCHMARK(BM_FileListFirstPage)->Arg(kSmallFolder)->Arg(kLargeFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileListPageAfterCursor)
    ->Arg(kSmallFolder)
    ->Arg(kLargeFolder)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
