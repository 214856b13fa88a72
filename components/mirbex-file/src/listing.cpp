// Flat workspace listings: a depth-first walk that honours ignore files.
//
// Which ignore files apply to an entry: every folder from the entry's own up
// to the file-system root has a level with its `.ignore` and `.gitignore`
// (and, where the folder holds a `.git` folder, `.git/info/exclude`). The
// deepest level whose `.ignore` matches decides; failing that the deepest
// `.gitignore`, then the deepest exclude file, where git files count only up
// to and including the nearest folder that holds a `.git`. A folder that is
// ignored is not walked. Links are not followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "ignore.hpp"
#include "log.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/service.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;

namespace {

// Ignore files are read up to this size; the rest is left out.
constexpr std::size_t kMaxIgnoreFileBytes = 4 * 1024 * 1024;

std::string read_small_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string text;
  if (!fd) return text;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  char buffer[16384];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() >= kMaxIgnoreFileBytes) {
      text.resize(kMaxIgnoreFileBytes);
      break;
    }
  }
  return text;
}

struct Level {
  std::string dir;  // without a trailing slash ("" for "/")
  ignore::IgnoreFile ignore;
  ignore::IgnoreFile gitignore;
  ignore::IgnoreFile exclude;
  bool has_git = false;
};

Level read_level(std::string dir) {
  Level level;
  const std::string prefix = dir + "/";
  level.ignore = ignore::IgnoreFile::parse(read_small_file(prefix + ".ignore"));
  level.gitignore = ignore::IgnoreFile::parse(read_small_file(prefix + ".gitignore"));
  struct stat st {};
  level.has_git = ::lstat((prefix + ".git").c_str(), &st) == 0;
  if (level.has_git && S_ISDIR(st.st_mode))
    level.exclude = ignore::IgnoreFile::parse(read_small_file(prefix + ".git/info/exclude"));
  level.dir = std::move(dir);
  return level;
}

class Walker {
 public:
  Walker(const fs::path& root, std::size_t cap, const std::vector<fs::path>& hidden)
      : root_(root.native()), cap_(cap), hidden_(hidden), hidden_ids_(folder_identities(hidden)) {
    if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // The folders above the root, nearest first.
    std::vector<std::string> above;
    for (fs::path p = root.parent_path(); root != root.root_path(); p = p.parent_path()) {
      above.push_back(p == p.root_path() ? std::string() : p.native());
      if (p == p.root_path() || p.empty()) break;
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) levels_.push_back(read_level(*it));
  }

  std::vector<WorkspaceFlatFile> run() {
    walk(root_ == "/" ? std::string() : root_);
    return std::move(files_);
  }

 private:
  bool ignored(const std::string& path, bool is_dir) const {
    std::optional<ignore::Decision> by_ignore, by_git, by_exclude;
    bool saw_git = false;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const std::string_view relative = std::string_view(path).substr(it->dir.size() + 1);
      if (!by_ignore && !it->ignore.empty()) by_ignore = it->ignore.matched(relative, is_dir);
      if (!saw_git) {
        if (!by_git && !it->gitignore.empty()) by_git = it->gitignore.matched(relative, is_dir);
        if (!by_exclude && !it->exclude.empty()) by_exclude = it->exclude.matched(relative, is_dir);
      }
      saw_git = saw_git || it->has_git;
    }
    const auto decision = by_ignore ? by_ignore : by_git ? by_git : by_exclude;
    return decision == ignore::Decision::Ignore;
  }

  void walk(const std::string& dir) {
    levels_.push_back(read_level(dir));
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(::opendir(dir.empty() ? "/" : dir.c_str()));
    if (!d) {
      const int err = errno;
      service_logger()->warn("skipping unreadable entry: {}: {}", dir, std::strerror(err));
    } else {
      while (files_.size() < cap_) {
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + e->d_name;
        if (lies_in_any(fs::path(path), hidden_)) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) != 0) {
            const int err = errno;
            service_logger()->warn("skipping unreadable entry: {}: {}", path, std::strerror(err));
            continue;
          }
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        const bool is_dir = type == DT_DIR;
        if (ignored(path, is_dir)) continue;
        if (is_dir) {
          // A hidden folder under another path (a bind mount of it).
          struct stat st {};
          if (!hidden_ids_.empty() && ::lstat(path.c_str(), &st) == 0 && is_one_of(st, hidden_ids_)) continue;
          walk(path);
          continue;
        }
        if (type == DT_LNK) {
          struct stat st {};
          if (::stat(path.c_str(), &st) != 0) {
            const int err = errno;
            service_logger()->warn("skipping unreadable workspace entry path={} error={}", path,
                                   std::strerror(err));
            continue;
          }
          if (S_ISDIR(st.st_mode)) continue;  // a link to a folder is neither walked nor listed
        }
        const std::string relative = path.substr(root_ == "/" ? 1 : root_.size() + 1);
        files_.push_back({path_text(fs::path(std::string(name))), path_text(fs::path(path)),
                          path_text(fs::path(relative))});
      }
    }
    levels_.pop_back();
  }

  std::string root_;
  std::size_t cap_;
  const std::vector<fs::path>& hidden_;
  std::vector<FolderIdentity> hidden_ids_;
  std::vector<Level> levels_;
  std::vector<WorkspaceFlatFile> files_;
};

}  // namespace

std::vector<WorkspaceFlatFile> list_workspace_files_sync(const fs::path& root, std::size_t cap,
                                                         const std::vector<fs::path>& hidden) {
  return Walker(root, cap, hidden).run();
}

}  // namespace mirbex::file
