#pragma once
// The server's data folder held open by what it is, and the road every call
// of private_files.hpp takes to a path below it.
//
// The start holds the folder (HeldFolder::hold) once it has its lock. From
// then on a path below it, as the server names it (the folder's path as it
// was given, or the path the kernel had for it then, and the rest), is
// reached through the held descriptor: openat, mkdirat, renameat, ... of the
// rest relative to it. A folder moved while the server runs (a job's `mv`)
// keeps the descriptor, so what the server writes goes on into the folder
// where it is now, and nothing is made again at its old path.
//
// The folder's path as given is looked at by each such call (one stat): when
// it names another folder, or none, the folder was moved or removed. The
// holder is told once (`on_moved`), and stops the server: the children it
// started, and the libraries that open files by name, only have the old
// path.
//
//   auto held = common::HeldFolder::hold(data_dir, [](const HeldFolderMove& m) { stop(m); });
//   // anywhere below, through private_files.hpp:
//   common::replace_private_file(data_dir / "extension-states.json", text);  // in the held folder
//
// What only has a name (a child the server starts, a library that opens by
// name) is handed place_now(path): the path as named, or, once the folder
// was moved, the path below where it is now.
//
// Paths that lie below no held folder are used as they are.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace mirbex::common {

struct HeldFolderMove {
  // The path the folder was given by, and where the kernel has it now
  // (empty once it was removed).
  std::filesystem::path given;
  std::filesystem::path now;
};

struct HeldFolderEntry;

class HeldFolder {
 public:
  // Opens the folder `given` (an absolute path) and keeps it open while the
  // value lives. `on_moved` is called once, from whichever thread's call
  // first finds the path naming another folder or none. The errno of a
  // failure.
  static std::expected<HeldFolder, int> hold(const std::filesystem::path& given,
                                             std::function<void(const HeldFolderMove&)> on_moved);

  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // Whether the folder was found moved or removed.
  bool moved() const;

 private:
  explicit HeldFolder(std::shared_ptr<HeldFolderEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<HeldFolderEntry> entry_;
};

// Where a call on `path` goes: below a held folder, its descriptor and the
// rest of the path ("." for the folder itself); any other path as it is,
// from the working folder (AT_FDCWD). Keeps the descriptor open while it
// lives.
class HeldRoad {
 public:
  explicit HeldRoad(const std::filesystem::path& path);

  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }
  // Whether the path lies below a held folder.
  bool held() const { return static_cast<bool>(entry_); }
  // A path that reaches the same file from this process, for a library that
  // opens files by name (/proc/self/fd/<descriptor>/<rest> below a held
  // folder, the path itself otherwise).
  std::filesystem::path reachable() const;
  // The path as named while the held folder is where it was named; once it
  // was moved, the same rest below the path the kernel has for it now.
  std::filesystem::path place() const;

 private:
  std::shared_ptr<const HeldFolderEntry> entry_;
  int dir_;
  std::string name_;
  std::filesystem::path named_;
};

// HeldRoad(path).place(): where `path` is now, for what is handed on by
// name (a child's folder, a library's). Any other path as it is.
std::filesystem::path place_now(const std::filesystem::path& path);

}  // namespace mirbex::common
