// One page of a folder listing through the confined file access, as the
// workspace file listing serves it: open and verify the root, list the whole
// folder (every entry examined, sorted), skip to the cursor, take a page of
// 100 and encode a cursor for each entry taken.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mirbex/confined_fs/order.hpp"
#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "smoke.hpp"

namespace {

namespace cfs = mirbex::confined_fs;

constexpr std::size_t kPage = 100;

// A folder of `n` empty files (one in ten a sub-folder), made once per size.
class BigFolder {
 public:
  explicit BigFolder(std::size_t n) {
    char pattern[] = "/tmp/mirbex-confined-bench-XXXXXX";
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
    root_ = cfs::real_path_of_dir((base_ / "root").string()).value();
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

// `from_middle`: the page after a cursor half way through the listing.
void ListingPage(benchmark::State& state, bool from_middle) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto& folder = folder_of(n);
  const auto path = cfs::RequestPath::parse("", true).value();
  const std::uint64_t scope = cfs::ListCursor::scope_of("session", path);
  std::optional<cfs::ListCursor> cursor;
  if (from_middle) {
    const auto all = cfs::Root::open_verified(folder.root()).value().list(path).value();
    const auto& mid = all[all.size() / 2];
    cursor = cfs::ListCursor{mid.name, scope, static_cast<std::uint8_t>(mid.kind != cfs::EntryKind::Dir)};
  }
  std::size_t entries = 0;
  for (auto _ : state) {
    auto root = cfs::Root::open_verified(folder.root()).value();
    auto listing = root.list(path).value();
    entries = listing.size();
    std::size_t start = 0;
    if (cursor) {
      while (start < listing.size() &&
             cfs::entry_order(listing[start].kind != cfs::EntryKind::Dir, listing[start].name,
                              cursor->non_dir != 0, cursor->name) <= 0) {
        ++start;
      }
    }
    std::size_t bytes = 0;
    for (std::size_t i = start; i < std::min(listing.size(), start + kPage); ++i) {
      bytes += cfs::ListCursor::encode(
                   cfs::ListCursor{listing[i].name, scope,
                                   static_cast<std::uint8_t>(listing[i].kind != cfs::EntryKind::Dir)})
                   .size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ListingFirstPage(benchmark::State& state) { ListingPage(state, false); }
void BM_ListingPageAfterCursor(benchmark::State& state) { ListingPage(state, true); }

// Folders of 10,000 and 100,000 entries; 500 and 2,000 in the smoke run.
const int kSmallFolder = mirbex::bench::measured_or_smoke(10'000, 500);
const int kBigFolder = mirbex::bench::measured_or_smoke(100'000, 2'000);

BENCHMARK(BM_ListingFirstPage)->Arg(kSmallFolder)->Arg(kBigFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingPageAfterCursor)->Arg(kSmallFolder)->Arg(kBigFolder)->Unit(benchmark::kMillisecond);

}  // namespace
