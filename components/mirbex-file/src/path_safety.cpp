#include "mirbex/file/path_safety.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "mirbex/common/text.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;

namespace {

struct Split {
  bool absolute = false;
  std::vector<std::string_view> parts;  // without empty and "." parts (a leading "." kept)
};

Split split_path(std::string_view path) {
  Split out;
  out.absolute = path.starts_with('/');
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (first && !out.absolute))) out.parts.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::vector<fs::path> resolved_roots(const Roots& roots, const std::optional<std::string>& extra) {
  std::vector<fs::path> out;
  out.reserve(roots.size() + 1);
  for (const auto& root : roots) {
    if (auto r = try_canonical(root)) out.push_back(std::move(*r));
  }
  if (extra) {
    if (auto r = try_canonical(fs::path(*extra))) out.push_back(std::move(*r));
  }
  return out;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return lies_under(path, root); });
}

FileError outside(std::string_view path, std::string_view operation) {
  return FileError::outside_sandbox(fmt::format("path '{}' is outside the allowed sandbox", path), "path",
                                    std::string(operation));
}

std::string resolve_failure(std::string_view path, const std::error_code& ec) {
  if (path.find('\0') != std::string_view::npos) return "file name contained an unexpected NUL byte";
  return os_error_text(ec);
}

// The parent and last component of a path about to be written, as written:
// BadRequest "path '{}' has no parent directory" or "... has no file name
// component" when it has none.
FileResult<std::pair<std::string, std::string>> parent_and_name(std::string_view path) {
  auto parent = lexical_parent(path);
  if (!parent)
    return std::unexpected(FileError::bad_request(fmt::format("path '{}' has no parent directory", path)));
  auto name = lexical_file_name(path);
  if (!name)
    return std::unexpected(FileError::bad_request(fmt::format("path '{}' has no file name component", path)));
  return std::pair{std::move(*parent), std::move(*name)};
}

}  // namespace

FileResult<fs::path> canonical_path(std::string_view path, std::error_code& ec) {
  ec.clear();
  if (path.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(FileError::bad_request("file name contained an unexpected NUL byte"));
  }
  auto resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(FileError::bad_request(os_error_text(ec)));
  return resolved;
}

std::optional<fs::path> try_canonical(const fs::path& path) {
  std::error_code ec;
  auto resolved = canonical_path(path.native(), ec);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<std::string> lexical_parent(std::string_view path) {
  const auto split = split_path(path);
  if (split.parts.empty()) return std::nullopt;  // "" or "/"
  std::string out = split.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += split.parts[i];
  }
  return out;
}

std::optional<std::string> lexical_file_name(std::string_view path) {
  const auto split = split_path(path);
  if (split.parts.empty()) return std::nullopt;
  const auto last = split.parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

FileResult<fs::path> validate_path(std::string_view path, const Roots& roots) {
  std::error_code ec;
  auto resolved = canonical_path(path, ec);
  if (!resolved)
    return std::unexpected(
        FileError::bad_request(fmt::format("cannot resolve path '{}': {}", path, resolve_failure(path, ec))));
  if (is_excluded(*resolved, roots)) return std::unexpected(outside(path, "access"));
  if (under_any(*resolved, resolved_roots(roots, std::nullopt))) return std::move(*resolved);
  return std::unexpected(outside(path, "access"));
}

FileResult<fs::path> validate_path_for_write(std::string_view path, const Roots& roots) {
  const auto split = parent_and_name(path);
  if (!split) return std::unexpected(split.error());
  const auto* parent = &split->first;
  const auto* name = &split->second;
  std::error_code ec;
  auto resolved = canonical_path(*parent, ec);
  if (!resolved || parent->empty()) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot resolve parent of '{}': {}", path, resolve_failure(*parent, ec))));
  }
  if (is_excluded(*resolved / *name, roots)) return std::unexpected(outside(path, "write"));
  if (under_any(*resolved, resolved_roots(roots, std::nullopt))) return *resolved / *name;
  return std::unexpected(outside(path, "write"));
}

FileResult<fs::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                   const std::optional<std::string>& extra_root) {
  if (!extra_root) return validate_path(path, roots);
  Roots all = roots;  // the excluded folders kept
  all.emplace_back(*extra_root);
  return validate_path(path, all);
}

namespace {

// Calls `found` with the path and metadata of every entry of `folders` (walked
// without following links, each folder's handed-over folder left out) on
// the folder's own device, until it answers true; whether one did.
template <class Found>
bool any_file_of(const std::vector<fs::path>& folders, Found found) {
  for (const auto& folder : folders) {
    struct stat top {};
    if (folder.empty() || ::stat(folder.c_str(), &top) != 0) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == kHandedOverFolder) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat other {};
      if (::lstat(it->path().c_str(), &other) == 0 && other.st_dev == top.st_dev && found(it->path(), other))
        return true;
    }
  }
  return false;
}

// Whether a file of one of `folders` is the file `device`/`inode`.
bool is_file_of(const std::vector<fs::path>& folders, dev_t device, ino_t inode) {
  return any_file_of(folders, [&](const fs::path&, const struct stat& st) {
    return st.st_dev == device && st.st_ino == inode;
  });
}

// The gate of the identity rule: only a regular file with more than one
// name can be a file of a folder under a name outside it (a folder has one
// name; a bind mount is told by within_folders).
bool may_be_another_name(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink >= 2; }

// Whether `path` is a file mounted on its own (a bind mount of one file)
// that is a file of one of `folders`.
bool is_mounted_file_of(const fs::path& path, const std::vector<fs::path>& folders) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO, &st) != 0 || !S_ISREG(st.stx_mode) ||
      (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    return false;
  return is_file_of(folders, makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino);
}

}  // namespace

bool is_excluded(const fs::path& path, const Roots& roots) { return within_folders(path, roots.excluded); }

bool is_excluded_file(const struct stat& st, const Roots& roots) {
  return may_be_another_name(st) && is_file_of(roots.excluded, st.st_dev, st.st_ino);
}

bool is_excluded_entry(int fd, const fs::path& where, const Roots& roots) {
  struct stat st {};
  if (is_excluded(where, roots)) return true;
  if (::fstat(fd, &st) != 0) return true;
  if (!S_ISREG(st.st_mode) || roots.excluded.empty()) return false;
  // One name, and it is still the one this entry was opened by: that name
  // lies outside the excluded folders, so the file is none of theirs. The
  // count alone would not do: a second name the entry was opened by may
  // have gone since (replaced by a rename), leaving the open file's only
  // name in an excluded folder.
  struct stat named {};
  if (st.st_nlink == 1 && ::fstatat(AT_FDCWD, where.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == st.st_dev && named.st_ino == st.st_ino && ::fstat(fd, &st) == 0 && st.st_nlink == 1)
    return false;
  return is_file_of(roots.excluded, st.st_dev, st.st_ino);
}

ExcludedFiles::ExcludedFiles(const std::vector<fs::path>& folders) {
  (void)any_file_of(folders, [&](const fs::path& path, const struct stat& st) {
    if (S_ISREG(st.st_mode))
      files_.push_back({st.st_dev, st.st_ino, path, static_cast<std::uint64_t>(st.st_size), st.st_nlink});
    return false;
  });
  std::ranges::sort(files_, {}, [](const File& f) { return std::pair{f.device, f.inode}; });
}

bool ExcludedFiles::holds(const struct stat& st) const { return may_be_another_name(st) && holds_open(st); }

bool ExcludedFiles::holds_open(const struct stat& st) const {
  return S_ISREG(st.st_mode) &&
         std::ranges::binary_search(files_, std::pair{st.st_dev, st.st_ino}, {}, [](const File& f) {
           return std::pair{f.device, f.inode};
         });
}

bool within_folders(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    if (lies_under(path, folder)) return true;
    if (auto resolved = try_canonical(folder); resolved && lies_under(path, *resolved)) return true;
  }
  const auto identities = folder_identities(folders);
  if (identities.empty()) return false;
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (!at.empty() && ::stat(at.c_str(), &st) == 0 && is_one_of(st, identities)) return true;
    if (!at.has_relative_path()) break;
  }
  return is_mounted_file_of(path, folders);
}

namespace {

// A field of the mount table with its octal escapes ("\040" for a space)
// undone.
std::string mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> mounts_of(const std::vector<fs::path>& folders, const fs::path& under) {
  std::vector<fs::path> out;
  const auto identities = folder_identities(folders);
  if (identities.empty()) return out;
  struct Mount {
    std::string device;  // "major:minor"
    fs::path root;       // the folder of its file system it shows
    fs::path point;
  };
  std::vector<Mount> mounts;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root mount-point options ..."
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (fields.size() < 5 && start <= line.size()) {
      auto end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(std::string_view(line).substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() == 5)
      mounts.push_back({std::string(fields[2]), mount_field(fields[3]), mount_field(fields[4])});
  }
  const auto add = [&](const fs::path& place) {
    if (place == under || !lies_under(place, under)) return;
    if (std::ranges::find(out, place) == out.end()) out.push_back(place);
  };
  for (const auto& folder : folders) {
    const auto canonical = try_canonical(folder);
    if (!canonical) continue;
    // Where the folder lies in its file system: below the root of the mount
    // that holds it (the deepest mount point above it).
    const Mount* home = nullptr;
    for (const auto& m : mounts)
      if (lies_under(*canonical, m.point) && (home == nullptr || lies_under(m.point, home->point))) home = &m;
    if (home == nullptr) continue;
    const auto inside = common::relative_under(*canonical, home->point);
    if (!inside) continue;
    const fs::path in_file_system = home->root / *inside;
    // Every mount of that file system that shows it shows it there.
    for (const auto& m : mounts) {
      if (m.device != home->device) continue;
      const auto rest = common::relative_under(in_file_system, m.root);
      if (!rest) continue;
      const fs::path place = rest->empty() ? m.point : m.point / *rest;
      struct stat st {};
      if (::stat(place.c_str(), &st) == 0 && is_one_of(st, identities)) add(place);
    }
  }
  // A file of one mounted on its own.
  for (const auto& m : mounts) {
    if (!lies_under(m.point, under)) continue;
    struct stat st {};
    if (::stat(m.point.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_file_of(folders, st.st_dev, st.st_ino))
      add(m.point);
  }
  return out;
}

std::vector<FolderIdentity> folder_identities(const std::vector<fs::path>& folders) {
  std::vector<FolderIdentity> out;
  for (const auto& folder : folders) {
    struct stat st {};
    if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.push_back({st.st_dev, st.st_ino});
  }
  return out;
}

bool is_one_of(const struct stat& st, const std::vector<FolderIdentity>& identities) {
  return S_ISDIR(st.st_mode) &&
         std::ranges::find(identities, FolderIdentity{st.st_dev, st.st_ino}) != identities.end();
}

std::vector<fs::path> hidden_folders(const std::vector<fs::path>& excluded) {
  std::vector<fs::path> out;
  for (const auto& folder : excluded) {
    out.push_back(folder);
    if (auto resolved = try_canonical(folder); resolved && *resolved != folder)
      out.push_back(std::move(*resolved));
  }
  return out;
}

bool lies_in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return lies_under(path, folder); });
}

namespace {

// The path as given, absolute and without "." or empty components; nothing
// when it has a ".." component.
std::optional<fs::path> lexical_absolute(std::string_view path) {
  fs::path given{std::string(path)};
  if (!given.is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    given = cwd / given;
  }
  fs::path out;
  for (const auto& part : given) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

struct Beneath {
  fs::path root;
  fs::path relative;
};

// The first root (as written, then as it resolves) that the lexical path
// lies under.
std::optional<Beneath> root_of(const fs::path& path, const Roots& roots,
                               const std::optional<std::string>& extra) {
  std::vector<fs::path> all(roots.begin(), roots.end());
  if (extra) all.emplace_back(*extra);
  for (const auto& root : all) {
    if (root.empty()) continue;
    const fs::path written = root.is_absolute() ? root : fs::path();
    if (!written.empty())
      if (auto rest = common::relative_under(path, written)) return Beneath{written, std::move(*rest)};
    if (auto resolved = try_canonical(root))
      if (auto rest = common::relative_under(path, *resolved))
        return Beneath{std::move(*resolved), std::move(*rest)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<ConfinedEntry, ConfinedError> open_confined(std::string_view path, const Roots& roots,
                                                          const std::optional<std::string>& extra_root,
                                                          int flags, std::string_view operation) {
  const auto fail = [](FileError error, bool missing = false) {
    return std::unexpected(ConfinedError{std::move(error), missing});
  };
  const auto unresolved = [&](const std::error_code& ec) {
    return FileError::bad_request(
        fmt::format("cannot resolve path '{}': {}", path, resolve_failure(path, ec)));
  };
  if (path.find('\0') != std::string_view::npos)
    return fail(unresolved(std::make_error_code(std::errc::invalid_argument)));
  const auto lexical = lexical_absolute(path);
  if (!lexical)
    return fail(FileError::bad_request(fmt::format("path '{}' contains invalid traversal patterns", path)));
  const auto beneath = root_of(*lexical, roots, extra_root);
  if (!beneath) {
    std::error_code ec;
    if (!canonical_path(path, ec)) return fail(unresolved(ec), ec.value() == ENOENT);
    return fail(outside(path, operation));
  }
  auto root = common::open_root(beneath->root);
  if (!root) return fail(unresolved({root.error(), std::system_category()}), root.error() == ENOENT);
  auto opened = common::open_beneath(root->get(), beneath->relative, flags);
  if (!opened) {
    const int error = opened.error();
    if (error == ELOOP || error == EXDEV) return fail(outside(path, operation));
    return fail(unresolved({error, std::system_category()}), error == ENOENT);
  }
  auto where = common::descriptor_path(opened->get());
  if (!where) return fail(unresolved({where.error(), std::system_category()}));
  if (is_excluded_entry(opened->get(), *where, roots)) return fail(outside(path, operation));
  return ConfinedEntry{std::move(*opened), std::move(*where)};
}

FileResult<ConfinedParent> open_confined_parent(std::string_view path, const Roots& roots) {
  const auto split = parent_and_name(path);
  if (!split) return std::unexpected(split.error());
  const auto* parent = &split->first;
  const auto* name = &split->second;
  if (parent->empty())
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot resolve parent of '{}': {}", path,
                    os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)))));
  auto dir = open_confined(*parent, roots, std::nullopt, O_RDONLY | O_DIRECTORY, "write");
  if (!dir) {
    auto& error = dir.error().error;
    if (error.kind == FileError::Kind::BadRequest) {
      const auto at = error.message.find("': ");
      const std::string why = at == std::string::npos ? error.message : error.message.substr(at + 3);
      return std::unexpected(
          FileError::bad_request(fmt::format("cannot resolve parent of '{}': {}", path, why)));
    }
    return std::unexpected(FileError::outside_sandbox(
        fmt::format("path '{}' is outside the allowed sandbox", path), "path", "write"));
  }
  if (is_excluded(dir->path / *name, roots))
    return std::unexpected(FileError::outside_sandbox(
        fmt::format("path '{}' is outside the allowed sandbox", path), "path", "write"));
  return ConfinedParent{std::move(dir->fd), std::move(dir->path), *name};
}

bool path_uses_allowed_root(const Roots& roots, std::string_view path,
                            const std::optional<std::string>& extra_root) {
  if (path.find('\0') != std::string_view::npos) return false;
  fs::path absolute(std::string{path});
  if (!absolute.is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / absolute;
  }
  return under_any(absolute, resolved_roots(roots, extra_root));
}

bool has_traversal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(i, end - i) == "..") return true;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

std::optional<FileError> name_too_long(std::string_view name) {
  constexpr std::size_t kNameMax = 255;
  if (name.size() <= kNameMax) return std::nullopt;
  return FileError::bad_request(
      fmt::format("file name is too long ({} bytes; at most {})", name.size(), kNameMax));
}

std::string path_text(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

}  // namespace mirbex::file

#include <cstdlib>

#include "mirbex/common/user_dirs.hpp"

namespace mirbex::file {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

Roots default_allowed_roots(const std::filesystem::path& work_dir,
                            std::optional<std::filesystem::path> data_dir) {
  Roots roots;
  if (data_dir) roots.excluded.push_back(std::move(*data_dir));
  roots.push_back(system_temp_dir());
  roots.push_back(common::user_dirs::home().value_or(roots.front()));
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!same(work_dir, roots[0]) && !same(work_dir, roots[1])) roots.push_back(work_dir);
  return roots;
}

}  // namespace mirbex::file
