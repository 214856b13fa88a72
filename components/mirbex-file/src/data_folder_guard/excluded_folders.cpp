// The folders refused below every root (the server's data folder): told by
// their path, by their device and inode where a mount shows them elsewhere
// or wherever they were moved (detail::kept_view), and their guarded files
// by identity under any name. Nothing here walks a
// folder or lists one per check: a check costs the same whatever the folders
// hold.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "data_folder_guard/guarded_tops.hpp"
#include "data_folder_guard/kept_folders.hpp"
#include "data_folder_guard/mount_table.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/path_safety.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;

bool is_guarded_name(std::string_view name) {
  return std::ranges::any_of(kGuardedNames, [&](std::string_view guarded) {
    return name == guarded || (name.size() > guarded.size() && name.starts_with(guarded) &&
                               (name[guarded.size()] == '.' || name[guarded.size()] == '-'));
  });
}

namespace {

// Whether the top of the folder open as `top_fd` holds, under a guarded
// name, the regular file `device`/`inode`, by a listing of it: the folder's
// own entries are listed (none of its folders is opened) and those of a
// guarded name looked at, without following a link. For a folder the
// process's record cannot keep. A folder that cannot be listed (no
// descriptor left) holds it: the file is refused rather than served
// unjudged.
bool lists_guarded(int top_fd, dev_t device, ino_t inode) {
  common::UniqueFd dir(::openat(top_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return true;
  common::UniqueFd listed(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return true;
  listed.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!is_guarded_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == device && st.st_ino == inode)
      return true;
  }
  return false;
}

// Whether the top of the kept folder open as `top_fd` holds, under a
// guarded name, the regular file `device`/`inode`: asked of the process's
// record of the guarded files (detail::GuardedTops, whose cost does not grow
// with what the top holds), or by a listing where the record cannot keep
// the folder.
bool holds_guarded(int top_fd, dev_t device, ino_t inode) {
  struct stat top {};
  if (::fstat(top_fd, &top) != 0) return true;
  if (top.st_dev != device) return false;
  if (const auto held = detail::GuardedTops::process().holds(top_fd, top, device, inode)) return *held;
  return lists_guarded(top_fd, device, inode);
}

// The gate of the identity rule: only a regular file with more than one
// name can be a guarded file under a name outside its folder (a folder has
// one name; a bind mount is told by within_folders).
bool may_be_another_name(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink >= 2; }

using detail::Mount;
using detail::mount_table;

// Where a canonical folder lies in its file system: the device of the
// mount that holds it (the deepest mount point above it, the last mounted
// where several share one) and its path below that file system's root.
struct Place {
  std::string device;
  fs::path path;
};
std::optional<Place> place_of(const fs::path& canonical, const std::vector<Mount>& mounts) {
  const Mount* home = nullptr;
  for (const auto& m : mounts)
    if (lies_under(canonical, m.point) && (home == nullptr || lies_under(m.point, home->point))) home = &m;
  if (home == nullptr) return std::nullopt;
  const auto inside = common::relative_under(canonical, home->point);
  if (!inside) return std::nullopt;
  return Place{home->device, inside->empty() ? home->root : home->root / *inside};
}

// Whether `mount` shows a file or folder that lies in one of `folders`
// (as they lie in their file systems, `places`).
bool shows_one_of(const Mount& mount, const std::vector<Place>& places) {
  return std::ranges::any_of(places, [&](const Place& place) {
    return place.device == mount.device && lies_under(mount.root, place.path);
  });
}

// Where the kernel has the folders now (wherever they were moved), as they
// lie in their file systems.
std::vector<Place> places_of(const std::vector<fs::path>& folders, const std::vector<Mount>& mounts) {
  std::vector<Place> places;
  for (const auto& canonical : detail::kept_view(folders).places)
    if (auto place = place_of(canonical, mounts)) places.push_back(std::move(*place));
  return places;
}

// Whether `path` is a file mounted on its own (a bind mount of one file)
// of one of `folders`: the mount table says which file it shows. `fd`, when
// not -1, is the entry open at `path`, asked instead of the path (whose
// lookup costs a step a folder).
bool is_mounted_file_of(const fs::path& path, const std::vector<fs::path>& folders, int fd = -1) {
  struct statx st {};
  const bool asked = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &st) == 0
                             : ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_MNT_ID, &st) == 0;
  if (!asked || !S_ISREG(st.stx_mode) || (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    return false;
  const auto mounts = mount_table();
  const Mount* mount = nullptr;
  const auto canonical = try_canonical(path).value_or(path);
  for (const auto& m : mounts) {
    if ((st.stx_mask & STATX_MNT_ID) != 0 ? m.id == st.stx_mnt_id : m.point == canonical) mount = &m;
  }
  return mount != nullptr && shows_one_of(*mount, places_of(folders, mounts));
}

}  // namespace

bool is_guarded_file(const struct stat& st, const std::vector<fs::path>& folders) {
  if (!S_ISREG(st.st_mode) || folders.empty()) return false;
  return detail::is_guarded_file_of(st, detail::kept_view(folders));
}

bool detail::is_guarded_file_of(const struct stat& st, const KeptView& view) {
  if (!S_ISREG(st.st_mode)) return false;
  if (view.unknown) return true;  // refused rather than served unjudged
  return std::ranges::any_of(view.tops, [&](int top) { return holds_guarded(top, st.st_dev, st.st_ino); });
}

bool is_excluded(const fs::path& path, const Roots& roots) { return within_folders(path, roots.excluded); }

bool is_excluded_file(const struct stat& st, const Roots& roots) {
  return may_be_another_name(st) && is_guarded_file(st, roots.excluded);
}

bool is_excluded_entry(int fd, const fs::path& where, const Roots& roots) {
  return is_excluded_entry(fd, where, roots, where);
}

namespace {
bool within_folders_at(const fs::path& path, const std::vector<fs::path>& folders,
                       const fs::path& judged_from, int fd);
}  // namespace

bool is_excluded_entry(int fd, const fs::path& where, const Roots& roots, const fs::path& judged_from) {
  struct stat st {};
  if (within_folders_at(where, roots.excluded, judged_from, fd)) return true;
  if (::fstat(fd, &st) != 0) return true;
  if (!S_ISREG(st.st_mode) || roots.excluded.empty()) return false;
  // Whatever its count says: a count of one and `where` still naming the
  // entry, read one after the other, may each be true while a second name
  // (a hard link of the data key renamed over and back) comes and goes
  // between them.
  return is_guarded_file(st, roots.excluded);
}

struct JudgedFoldersScope::Memo {
  std::vector<fs::path> folders;  // the folders judged for
  std::unordered_set<std::string> clean;
};

namespace {
thread_local JudgedFoldersScope::Memo* judged_folders = nullptr;
}  // namespace

JudgedFoldersScope::JudgedFoldersScope() : memo_(std::make_unique<Memo>()), outer_(judged_folders) {
  judged_folders = memo_.get();
}

JudgedFoldersScope::~JudgedFoldersScope() { judged_folders = outer_; }

bool within_folders(const fs::path& path, const std::vector<fs::path>& folders) {
  return within_folders(path, folders, path);
}

bool within_folders(const fs::path& path, const std::vector<fs::path>& folders, const fs::path& judged_from) {
  return within_folders_at(path, folders, judged_from, -1);
}

namespace {

// within_folders; `fd`, when not -1, the entry open at `path`.
bool within_folders_at(const fs::path& path, const std::vector<fs::path>& folders,
                       const fs::path& judged_from, int fd) {
  if (folders.empty()) return false;
  for (const auto& folder : folders)
    if (lies_under(path, folder)) return true;
  // As the kernel has them now: as they resolve, and wherever they moved.
  const auto view = detail::kept_view(folders);
  if (lies_in_any(path, view.places)) return true;
  const auto& identities = view.folders;
  if (identities.empty()) return false;
  // By what they are: the path and each folder above it (their links
  // followed), a stat each, the prefixes cut from the one text; in a
  // request's scope, up to the first folder judged clean in it.
  auto* memo = judged_folders != nullptr && judged_folders->folders == folders ? judged_folders : nullptr;
  if (judged_folders != nullptr && memo == nullptr && judged_folders->clean.empty()) {
    judged_folders->folders = folders;
    memo = judged_folders;
  }
  std::vector<std::string> walked;
  std::string at = judged_from.native();
  while (!at.empty()) {
    if (memo != nullptr && memo->clean.contains(at)) break;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && is_one_of(st, identities)) return true;
    if (memo != nullptr && S_ISDIR(st.st_mode)) walked.push_back(at);
    const auto slash = at.find_last_of('/');
    if (slash == std::string::npos || at == "/") break;
    at.resize(slash == 0 ? 1 : slash);
  }
  if (is_mounted_file_of(path, folders, fd)) return true;
  if (memo != nullptr)
    for (auto& folder : walked) memo->clean.insert(std::move(folder));
  return false;
}

}  // namespace

void guard_excluded_folders(const Roots& roots) {
  if (roots.excluded.empty()) return;
  const auto view = detail::kept_view(roots.excluded);
  // The record of each folder's guarded files made now (no file has the
  // identity 0/0).
  for (const int top : view.tops) {
    struct stat st {};
    if (::fstat(top, &st) == 0) (void)detail::GuardedTops::process().holds(top, st, st.st_dev, 0);
  }
}

bool holds_excluded(const struct stat& st, const fs::path& where, const Roots& roots) {
  if ((!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) || roots.excluded.empty()) return false;
  if (detail::kept_view(roots.excluded).is_or_holds(st)) return true;
  return S_ISDIR(st.st_mode) && !mounts_of(roots.excluded, where).empty();
}

FileError holds_excluded_error(std::string_view operation, std::string_view path, std::string field) {
  return FileError::forbidden_because(
      fmt::format("cannot {} '{}': it holds the server's data folder", operation, path),
      std::string(kHoldsDataFolder), std::move(field));
}

std::vector<fs::path> mounts_of(const std::vector<fs::path>& folders, const fs::path& under) {
  std::vector<fs::path> out;
  const auto identities = folder_identities(folders);
  if (identities.empty()) return out;
  const auto mounts = mount_table();
  const auto places = places_of(folders, mounts);
  const auto add = [&](const fs::path& place) {
    if (place == under || !lies_under(place, under)) return;
    if (std::ranges::find(out, place) == out.end()) out.push_back(place);
  };
  // Every mount of a folder's file system that shows it (or a folder above
  // it) shows it there.
  for (const auto& place : places) {
    for (const auto& m : mounts) {
      if (m.device != place.device) continue;
      const auto rest = common::relative_under(place.path, m.root);
      if (!rest) continue;
      const fs::path at = rest->empty() ? m.point : m.point / *rest;
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && is_one_of(st, identities)) add(at);
    }
  }
  // A file of one mounted on its own.
  for (const auto& m : mounts) {
    if (!lies_under(m.point, under) || !shows_one_of(m, places)) continue;
    struct stat st {};
    if (::lstat(m.point.c_str(), &st) == 0 && S_ISREG(st.st_mode)) add(m.point);
  }
  return out;
}

std::vector<FolderIdentity> folder_identities(const std::vector<fs::path>& folders) {
  if (folders.empty()) return {};
  return detail::kept_view(folders).folders;
}

bool is_one_of(const struct stat& st, const std::vector<FolderIdentity>& identities) {
  return S_ISDIR(st.st_mode) &&
         std::ranges::find(identities, FolderIdentity{st.st_dev, st.st_ino}) != identities.end();
}

std::vector<fs::path> hidden_folders(const std::vector<fs::path>& excluded) {
  std::vector<fs::path> out = excluded;
  if (excluded.empty()) return out;
  for (auto& place : detail::kept_view(excluded).places)
    if (std::ranges::find(out, place) == out.end()) out.push_back(std::move(place));
  return out;
}

bool lies_in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return lies_under(path, folder); });
}

}  // namespace mirbex::file
