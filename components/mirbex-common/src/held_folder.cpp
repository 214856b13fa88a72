/*
 * Keeps held folders reachable through open descriptors, so a path below one still leads to the
 * same folder after a rename. Holding a folder stores its descriptor, identity and spellings in an
 * entry, which the process-wide registry refers to weakly. Building a road finds the deepest entry
 * above a path, checks whether that folder moved, and splits the path into a descriptor and a
 * relative name; other paths stay relative to AT_FDCWD. Holder and road share the entry, so the
 * descriptor stays open while either lives.
 */
#include "mirbex/common/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::common {

namespace fs = std::filesystem;

struct HeldFolderEntry {
  UniqueFd dir;
  dev_t device = 0;
  ino_t inode = 0;
  fs::path given;
  // The spellings a path below it is recognised by: as given, and as the
  // kernel had it when it was held (when that differs).
  std::vector<fs::path> spellings;
  std::function<void(const HeldFolderMove&)> on_moved;
  std::atomic<bool> moved{false};

  // Whether `given` still names the held folder; tells the holder once when
  // it does not.
  void check() {
    if (moved.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::stat(given.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) return;
    // Several threads can notice the mismatch together; the exchange lets just one of them go on
    // to call on_moved.
    if (moved.exchange(true)) return;
    HeldFolderMove move{given, {}};
    struct stat self {};
    // A removed directory has a link count of 0, so move.now stays empty for it.
    if (::fstat(dir.get(), &self) == 0 && self.st_nlink > 0) {
      if (auto now = descriptor_path(dir.get())) move.now = std::move(*now);
    }
    if (on_moved) on_moved(move);
  }
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<HeldFolderEntry>> entries;  // guarded by mutex
};

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: used until the process ends
  return *instance;
}

std::size_t depth(const fs::path& path) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& part : path) ++n;
  return n;
}

}  // namespace

std::expected<HeldFolder, int> HeldFolder::hold(const fs::path& given,
                                                std::function<void(const HeldFolderMove&)> on_moved) {
  if (!given.is_absolute()) return std::unexpected(EINVAL);
  auto entry = std::make_shared<HeldFolderEntry>();
  entry->dir = UniqueFd(::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entry->dir) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(entry->dir.get(), &st) != 0) return std::unexpected(errno);
  entry->device = st.st_dev;
  entry->inode = st.st_ino;
  entry->given = given;
  entry->spellings.push_back(given);
  if (auto place = descriptor_path(entry->dir.get()); place && *place != given)
    entry->spellings.push_back(std::move(*place));
  entry->on_moved = std::move(on_moved);
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  std::erase_if(reg.entries, [](const auto& weak) { return weak.expired(); });
  reg.entries.push_back(entry);
  return HeldFolder(std::move(entry));
}

HeldFolder::~HeldFolder() {
  if (!entry_) return;
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  std::erase_if(reg.entries, [this](const auto& weak) {
    const auto held = weak.lock();
    return !held || held == entry_;
  });
}

bool HeldFolder::moved() const { return entry_ && entry_->moved.load(); }

HeldRoad::HeldRoad(const fs::path& path) : dir_(AT_FDCWD), name_(path.string()), named_(path) {
  if (!path.is_absolute()) return;
  std::shared_ptr<HeldFolderEntry> found;
  fs::path rest;
  {
    auto& reg = registry();
    const std::lock_guard lock(reg.mutex);
    std::size_t best = 0;
    for (const auto& weak : reg.entries) {
      auto entry = weak.lock();
      if (!entry) continue;
      for (const auto& spelling : entry->spellings) {
        const auto below = relative_under(path, spelling);
        // Only a strictly deeper spelling replaces the match. With /a (depth 2) and /a/b (depth 3)
        // held, /a/b/c resolves against /a/b with "c" left over, whatever the order of the
        // entries.
        if (!below || depth(spelling) <= best) continue;
        best = depth(spelling);
        found = entry;
        rest = *below;
      }
    }
  }
  if (!found) return;
  // Runs after the registry lock is released, because on_moved may itself build a road or hold a
  // folder, which would deadlock on the mutex.
  found->check();
  dir_ = found->dir.get();
  name_ = rest.empty() ? std::string(".") : rest.string();
  entry_ = std::move(found);
}

fs::path HeldRoad::reachable() const {
  if (!entry_) return name_;
  // The descriptor number means this folder only while the road keeps the entry alive, so the
  // result must not outlive the road.
  return fs::path("/proc/self/fd") / std::to_string(dir_) / name_;
}

fs::path HeldRoad::place() const {
  if (!entry_ || !entry_->moved.load()) return named_;
  struct stat self {};
  if (::fstat(dir_, &self) != 0 || self.st_nlink == 0) return named_;  // removed: nowhere else
  auto now = descriptor_path(dir_);
  if (!now) return named_;
  return name_ == "." ? *now : *now / name_;
}

fs::path place_now(const fs::path& path) { return HeldRoad(path).place(); }

}  // namespace mirbex::common
