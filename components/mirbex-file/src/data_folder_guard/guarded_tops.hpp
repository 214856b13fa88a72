#pragma once
// The guarded files at the top of the excluded folders (the server's data
// folder), kept by identity so that telling whether a file is one of them
// costs the same whatever the folder's top holds.
//
// Each folder's top is listed once; from then on the kernel's notices of its
// entries (inotify) keep the record: a name made, removed, linked or renamed
// there is looked at again by that name alone, and names that are not
// guarded are passed over. The record is listed again only when the kernel
// dropped notices (its queue of them overflowed), or when a mount was made
// or removed on a guarded name at the folder's top (it shows another file
// under the name); mounts elsewhere cost one read of the mount table. What a
// guarded name held before a mount covered it stays guarded while the mount
// is there: a decoy mounted over the data key never makes the key itself
// (a hard link of it elsewhere) servable. The record follows the folder
// itself (its watch and descriptor), wherever the folder is moved. A reader
// thread takes the notices as they come, so that a job churning the top
// never fills the queue; each check takes what the reader has not taken yet
// before it judges, so a file made or linked a moment before is seen.
//
// Where a folder cannot be kept so (no descriptor or watch to be had, /proc
// not mounted, a file system whose changes the kernel may not all see: a
// network or user-space one), holds() answers nothing and the caller lists
// the top itself.
//
//   auto& tops = GuardedTops::process();
//   if (auto held = tops.holds(folder, folder_stat, st.st_dev, st.st_ino)) return *held;
//   // else: list the top

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace mirbex::file::detail {

class GuardedTops {
 public:
  // `reader`: a thread of its own takes the notices as they come (the
  // process's record); without it they are taken at each check only. The
  // reader ends with the record.
  explicit GuardedTops(bool reader);
  ~GuardedTops();
  GuardedTops(const GuardedTops&) = delete;
  GuardedTops& operator=(const GuardedTops&) = delete;

  // The record of this process. A child forked from it starts a record of
  // its own and never touches the parent's (its lock may have been held by
  // a thread the child does not have).
  static GuardedTops& process();

  // Whether the folder reached by `folder`, whose metadata (links followed)
  // is `top`, holds at its top under a guarded name the regular file
  // `device`/`inode`; empty when this record cannot tell.
  std::optional<bool> holds(const std::filesystem::path& folder, const struct stat& top, dev_t device,
                            ino_t inode);
  // The same for the folder open as `dir` (kept open by the caller, never
  // read through: the record opens it again), wherever it is now.
  std::optional<bool> holds(int dir, const struct stat& top, dev_t device, ino_t inode);

  // Listings of a folder's top made so far, and folders kept (for tests and
  // benchmarks).
  std::size_t listings() const;
  std::size_t folders() const;

  // Folders kept at most; the one used longest ago goes first.
  static constexpr std::size_t kMaxFolders = 32;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(id.device));
    }
  };
  struct Folder;
  using Folders = std::list<Folder>;

  void start_reader();
  void read_notices();
  // Takes every notice waiting; false when the descriptor failed.
  bool take_notices();
  void take_mount_changes();
  Folder* find_or_keep(int dir, const Identity& identity);
  void forget(Folders::iterator at);
  bool list(Folder& folder);
  void look_again(Folder& folder, const char* name);

  const pid_t owner_;
  const bool reader_;
  mutable std::mutex mutex_;
  int notices_ = -1;  // the inotify descriptor
  int mounts_ = -1;   // /proc/self/mountinfo, polled for changes
  int stop_ = -1;     // an eventfd that ends the reader
  std::thread reader_thread_;
  Folders kept_;  // the one used last first
  std::unordered_map<int, Folders::iterator> by_watch_;
  std::size_t listings_ = 0;
};

}  // namespace mirbex::file::detail
