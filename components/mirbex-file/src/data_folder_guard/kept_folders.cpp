#include "data_folder_guard/kept_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/path_names.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::file::detail {

namespace fs = std::filesystem;

namespace {

// A chain of parents longer than this is cut (no real tree is that deep).
constexpr std::size_t kMaxChain = 4096;

FolderIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// One folder kept open, with its parents as they were when the kernel's
// path of it was last read.
struct Kept {
  common::UniqueFd dir;
  FolderIdentity identity;
  fs::path place;
  std::vector<FolderIdentity> chain;

  // Reads the chain again when the folder's path has changed (it was
  // moved, or a folder above it was).
  void refresh() {
    struct stat self {};
    if (::fstat(dir.get(), &self) == 0 && self.st_nlink == 0) {
      // Removed: it holds nothing any more, and no folder holds it.
      chain.clear();
      place.clear();
      return;
    }
    auto where = common::descriptor_path(dir.get());
    if (!where) return;  // judged by the chain read last
    if (*where == place && !chain.empty()) return;
    std::vector<FolderIdentity> parents;
    common::UniqueFd at(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    FolderIdentity below = identity;
    while (at && parents.size() < kMaxChain) {
      common::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!up || ::fstat(up.get(), &st) != 0) break;
      const auto parent = identity_of(st);
      if (parent == below) break;  // the root is its own parent
      parents.push_back(parent);
      below = parent;
      at = std::move(up);
    }
    if (parents.empty() && !chain.empty()) return;  // keep what was known
    chain = std::move(parents);
    place = std::move(*where);
  }
};

// Walks `given` as the kernel resolves it, one name at a time, each link
// read and followed there, and records every link met with the folders met
// before it (common::PathWalk; a name that is missing ends the walk).
std::vector<WrittenLink> walk_written(const fs::path& given) {
  std::vector<WrittenLink> out;
  std::error_code ec;
  common::PathWalk walk(given.is_absolute() ? fs::path("/") : fs::current_path(ec), given);
  if (ec) return out;
  std::vector<FolderIdentity> above;
  while (walk.next()) {
    if (walk.name() == "..") continue;
    const fs::path next = walk.at() / walk.name();
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      out.push_back(WrittenLink{next, identity_of(st), above});
      if (!walk.follow(next)) break;
      continue;
    }
    if (S_ISDIR(st.st_mode)) above.push_back(identity_of(st));
    walk.enter();
  }
  return out;
}

std::optional<Kept> open_kept(const fs::path& path) {
  common::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return std::nullopt;
  Kept kept{std::move(dir), identity_of(st), {}, {}};
  kept.refresh();
  return kept;
}

// The folders kept for one path: the first folder found there, then each
// that took its place (at most kMaxKept; none is closed before the process
// ends, since its descriptor may be in use by a check).
constexpr std::size_t kMaxKept = 8;
struct Entry {
  std::string given;
  std::list<Kept> kept;
  // The links the path as given met on its way when it was first named.
  std::vector<WrittenLink> written;
  // A path that named a folder kept for another path (the place a kept
  // folder was moved to, its canonical spelling): that entry's folders.
  struct Entry* same = nullptr;
};
// Paths recorded at most (each a few bytes; a path beyond them that names a
// kept folder is still found by its identity, just not remembered).
constexpr std::size_t kMaxEntries = 1024;

class Record {
 public:
  static Record& process() {
    // Never destroyed: checks may run on any thread until the process ends.
    static std::atomic<Record*> current{nullptr};
    Record* now = current.load(std::memory_order_acquire);
    while (now == nullptr || now->owner_ != ::getpid()) {
      // A forked child keeps a record of its own (the parent's lock may be
      // held by a thread the child does not have).
      auto* made = new Record();
      if (current.compare_exchange_strong(now, made, std::memory_order_acq_rel)) return *made;
      delete made;
    }
    return *now;
  }

  KeptView view(const std::vector<fs::path>& folders) {
    KeptView out;
    std::vector<const std::vector<WrittenLink>*> written;
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders) {
      if (folder.empty()) continue;
      Entry* entry = find_or_keep(folder);
      if (entry == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR) out.unknown = true;
        continue;
      }
      written.push_back(&entry->written);
      // What is at the path now, when it is another folder than those kept
      // (a path that named a kept folder elsewhere adds nothing).
      struct stat st {};
      if (entry->same != nullptr) {
        entry = entry->same;
      } else if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const auto id = identity_of(st);
        const bool known = std::ranges::any_of(entry->kept, [&](const Kept& k) { return k.identity == id; });
        if (!known && entry->kept.size() < kMaxKept) {
          if (auto kept = open_kept(folder)) entry->kept.push_back(std::move(*kept));
        } else if (!known && std::ranges::find(out.folders, id) == out.folders.end()) {
          out.folders.push_back(id);
        }
      }
      for (auto& kept : entry->kept) add(out, kept);
    }
    for (const auto* links : written)
      for (const auto& link : *links) add_link(out, link);
    return out;
  }

 private:
  Record() : owner_(::getpid()) {}

  Entry* find_or_keep(const fs::path& folder) {
    for (auto& entry : entries_)
      if (entry.given == folder.native()) return &entry;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return nullptr;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return nullptr;
    }
    // A folder kept already, under another path.
    for (auto& entry : entries_) {
      if (entry.same != nullptr) continue;
      if (!std::ranges::any_of(entry.kept, [&](const Kept& k) { return k.identity == identity_of(st); }))
        continue;
      if (entries_.size() >= kMaxEntries) return &entry;
      entries_.push_back(Entry{folder.native(), {}, walk_written(folder), &entry});
      return &entries_.back();
    }
    if (entries_.size() >= kMaxEntries) {
      errno = EMFILE;
      return nullptr;
    }
    auto kept = open_kept(folder);
    if (!kept) return nullptr;
    entries_.push_back(Entry{folder.native(), {}, walk_written(folder), nullptr});
    entries_.back().kept.push_back(std::move(*kept));
    return &entries_.back();
  }

  // The link when it is still there and leads to a kept folder or to one
  // that holds one, with the folders that hold it on its path.
  static void add_link(KeptView& out, const WrittenLink& link) {
    struct stat st {};
    if (::lstat(link.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || identity_of(st) != link.identity)
      return;
    if (::stat(link.path.c_str(), &st) != 0 || !out.is_or_holds(st)) return;
    if (std::ranges::find(out.links, link.identity) == out.links.end()) out.links.push_back(link.identity);
    for (const auto& folder : link.above)
      if (std::ranges::find(out.holders, folder) == out.holders.end()) out.holders.push_back(folder);
  }

  static void add(KeptView& out, Kept& kept) {
    kept.refresh();
    if (std::ranges::find(out.folders, kept.identity) == out.folders.end()) {
      out.folders.push_back(kept.identity);
      out.tops.push_back(kept.dir.get());
    }
    for (const auto& parent : kept.chain)
      if (std::ranges::find(out.holders, parent) == out.holders.end()) out.holders.push_back(parent);
    if (!kept.place.empty() && std::ranges::find(out.places, kept.place) == out.places.end())
      out.places.push_back(kept.place);
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::list<Entry> entries_;  // stable addresses: descriptors handed out stay open
};

}  // namespace

bool KeptView::is_or_holds(const struct stat& st) const {
  const auto id = identity_of(st);
  if (S_ISLNK(st.st_mode)) return std::ranges::find(links, id) != links.end();
  if (!S_ISDIR(st.st_mode)) return false;
  return std::ranges::find(folders, id) != folders.end() || std::ranges::find(holders, id) != holders.end();
}

void keep_folders(const std::vector<fs::path>& folders) { (void)Record::process().view(folders); }

KeptView kept_view(const std::vector<fs::path>& folders) { return Record::process().view(folders); }

}  // namespace mirbex::file::detail
