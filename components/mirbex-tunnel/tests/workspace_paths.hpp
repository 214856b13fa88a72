#pragma once
// A small tree of folders standing in for a user's computer: a home folder
// with its application-data folders and a hidden folder, the server's data
// and work folders (with the temporary-workspaces root), project folders,
// a file and links, all under one temporary folder; and the guards the
// server would build over it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::tunnel::testing {

class WorkspaceTree {
 public:
  WorkspaceTree() {
    for (const auto& folder :
         {home, data, work / "conversations", home / "code" / "app", home / "code" / "lib", home / ".ssh",
          home / ".config", home / ".local" / "share", home / ".local" / "state", home / ".cache",
          home / "notes" / ".hidden" / "x", work / "projects", outside})
      std::filesystem::create_directories(folder);
    std::ofstream(home / "code" / "readme.txt") << "text";
    temp_root = resolve_dir(work / "conversations").value();
  }
  ~WorkspaceTree() { remove_deep(); }

  WorkspaceGuards guards() const {
    return WorkspaceGuards::make(
        home, data, temp_root,
        {home / ".local" / "share", home / ".config", home / ".local" / "state", home / ".cache"});
  }

  // A link at `at` (below the tree) to `target`.
  std::filesystem::path link(const std::string& name, const std::filesystem::path& target) const {
    const auto at = root / name;
    std::filesystem::create_directory_symlink(target, at);
    return at;
  }

  // A directory whose real path is longer than 4096 bytes, offered through
  // two links so that the offered path stays short: `root`/deep holds a
  // chain of 24 folders of 201 characters; `root`/to-deep links to the 13th,
  // which holds a link "rest" to the last. Returns the offered path.
  std::filesystem::path deep_directory() {
    std::vector<std::string> names;
    for (int i = 0; i < kDeep; ++i) names.push_back(std::string(200, 'd') + static_cast<char>('a' + i));
    const int base = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::mkdirat(base, "deep", 0700);
    int fd = ::openat(base, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : names) {
      ::mkdirat(fd, name.c_str(), 0700);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ::close(fd);
    std::string first = "deep";
    std::string rest;
    for (int i = 0; i < kDeep; ++i) {
      if (i <= kDeep / 2) {
        first += "/" + names[i];
      } else {
        rest += (rest.empty() ? "" : "/") + names[i];
      }
    }
    const int middle = ::openat(base, first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::symlinkat(rest.c_str(), middle, "rest");
    ::close(middle);
    ::symlinkat(first.c_str(), base, "to-deep");
    ::close(base);
    deep_made_ = true;
    return root / "to-deep" / "rest";
  }

  common::testing::TempDir dir{"mirbex-workspaces"};
  const std::filesystem::path root = resolve_dir(dir.path).value();
  const std::filesystem::path home = root / "home" / "ann";
  const std::filesystem::path data = root / "srv" / "data";
  const std::filesystem::path work = root / "srv" / "work";
  const std::filesystem::path outside = root / "elsewhere" / "project";
  std::filesystem::path temp_root;

 private:
  static constexpr int kDeep = 24;

  // The deep folders, removed below their parent's descriptor (their paths
  // are too long to be named whole).
  static void remove_below(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ::unlinkat(parent, name, 0);
      return;
    }
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(fd))) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
      }
      ::closedir(listing);
    }
    for (const auto& child : names) remove_below(fd, child.c_str());
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
  }
  void remove_deep() {
    if (!deep_made_) return;
    const int base = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::unlinkat(base, "to-deep", 0);
    remove_below(base, "deep");
    ::close(base);
  }
  bool deep_made_ = false;
};

}  // namespace mirbex::tunnel::testing
