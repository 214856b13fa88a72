#include "mirbex/file/path_safety.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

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
  return FileError::outside_sandbox(
      fmt::format("path '{}' is outside the allowed sandbox", common::text::quoted_start(path)), "path",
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
    return std::unexpected(FileError::bad_request(
        fmt::format("path '{}' has no parent directory", common::text::quoted_start(path))));
  auto name = lexical_file_name(path);
  if (!name)
    return std::unexpected(FileError::bad_request(
        fmt::format("path '{}' has no file name component", common::text::quoted_start(path))));
  return std::pair{std::move(*parent), std::move(*name)};
}

}  // namespace

FileResult<fs::path> canonical_path(std::string_view path, std::error_code& ec) {
  ec.clear();
  if (path.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(FileError::bad_request("file name contained an unexpected NUL byte"));
  }
  // One open that follows the path's links as the kernel does, and the path
  // the kernel has for what it opened: the cost does not grow with the
  // path's depth, as reading each of its components would.
  const std::string text(path);
  const common::UniqueFd fd(::open(text.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    ec = std::error_code(errno, std::system_category());
    return std::unexpected(FileError::bad_request(os_error_text(ec)));
  }
  if (auto where = common::descriptor_path(fd.get());
      where && where->is_absolute() && !where->native().ends_with(" (deleted)"))
    return std::move(*where);
  // No /proc, or a path the kernel cannot spell from here: component by
  // component.
  auto resolved = fs::canonical(fs::path(text), ec);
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
    return std::unexpected(FileError::bad_request(fmt::format(
        "cannot resolve path '{}': {}", common::text::quoted_start(path), resolve_failure(path, ec))));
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
    return std::unexpected(
        FileError::bad_request(fmt::format("cannot resolve parent of '{}': {}",
                                           common::text::quoted_start(path), resolve_failure(*parent, ec))));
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

// The path as given, absolute and without "." or empty components; nothing
// when it has a ".." component. Built as text, one component at a time
// (appending to a path parses it again each time: a cost that grows with
// the square of the depth).
std::optional<fs::path> lexical_absolute(std::string_view path) {
  std::string out;
  const auto add = [&](std::string_view text) {
    for (const auto part : split_path(text).parts) {
      if (part == ".") continue;
      if (part == "..") return false;
      out += '/';
      out += part;
    }
    return true;
  };
  if (!path.starts_with('/')) {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec || !add(cwd.native())) return std::nullopt;
  }
  if (!add(path)) return std::nullopt;
  if (out.empty()) out = "/";
  return fs::path(std::move(out));
}

// `path` (as lexical_absolute makes it) below `root`, by whole components,
// as text: "" for the root itself; none when it does not lie under it.
std::optional<fs::path> rest_below(const fs::path& path, const fs::path& root) {
  if (!lies_under(path, root)) return std::nullopt;
  std::size_t skip = 0;
  for (const auto part : split_path(root.native()).parts)
    if (part != ".") ++skip;
  std::string_view rest = path.native();
  for (; skip > 0; --skip) {
    const auto start = rest.find_first_not_of('/');
    const auto end = start == std::string_view::npos ? start : rest.find('/', start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return fs::path(std::string(rest));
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
      if (auto rest = rest_below(path, written)) return Beneath{written, std::move(*rest)};
    if (auto resolved = try_canonical(root))
      if (auto rest = rest_below(path, *resolved)) return Beneath{std::move(*resolved), std::move(*rest)};
  }
  return std::nullopt;
}

// Whether the two open entries lie in the same mount (false when the
// kernel does not say).
bool same_mount(int a, int b) {
  struct statx sa {
  }, sb{};
  if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0 || (sa.stx_mask & STATX_MNT_ID) == 0)
    return false;
  if (::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0 || (sb.stx_mask & STATX_MNT_ID) == 0)
    return false;
  return sa.stx_mnt_id == sb.stx_mnt_id;
}

}  // namespace

std::expected<ConfinedEntry, ConfinedError> open_confined(std::string_view path, const Roots& roots,
                                                          const std::optional<std::string>& extra_root,
                                                          int flags, std::string_view operation) {
  const auto fail = [](FileError error, bool missing = false) {
    return std::unexpected(ConfinedError{std::move(error), missing});
  };
  const auto unresolved = [&](const std::error_code& ec) {
    return FileError::bad_request(fmt::format("cannot resolve path '{}': {}",
                                              common::text::quoted_start(path), resolve_failure(path, ec)));
  };
  if (path.find('\0') != std::string_view::npos)
    return fail(unresolved(std::make_error_code(std::errc::invalid_argument)));
  const auto lexical = lexical_absolute(path);
  if (!lexical)
    return fail(FileError::bad_request(
        fmt::format("path '{}' contains invalid traversal patterns", common::text::quoted_start(path))));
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
  // Reached from the root within one mount: nothing between them can show
  // an excluded folder under another name (that takes a mount), so those
  // folders are judged from the root up, whatever the depth below it.
  fs::path judged_from = *where;
  if (same_mount(root->get(), opened->get()))
    if (auto root_at = common::descriptor_path(root->get()); root_at && lies_under(*where, *root_at))
      judged_from = std::move(*root_at);
  if (is_excluded_entry(opened->get(), *where, roots, judged_from)) return fail(outside(path, operation));
  return ConfinedEntry{std::move(*opened), std::move(*where)};
}

struct ConfinedFolders::Folder {
  std::string written;
  common::UniqueFd fd;  // none: the road refused the folder
  fs::path where;
};

ConfinedFolders::ConfinedFolders(const Roots& roots) : roots_(roots) {}
ConfinedFolders::~ConfinedFolders() = default;

const ConfinedFolders::Folder* ConfinedFolders::folder_of(const std::string& written) {
  constexpr std::size_t kMaxHeld = 16;
  for (const auto& folder : folders_)
    if (folder.written == written) return &folder;
  if (folders_.size() >= kMaxHeld) folders_.erase(folders_.begin());
  Folder folder{written, {}, {}};
  if (auto opened = open_confined(written, roots_, std::nullopt, O_PATH | O_DIRECTORY, "access")) {
    folder.fd = std::move(opened->fd);
    folder.where = std::move(opened->path);
  }
  folders_.push_back(std::move(folder));
  return &folders_.back();
}

std::optional<ConfinedFolders::Entry> ConfinedFolders::open(std::string_view path, int flags) {
  // The folder as written and one name after its last "/" (a path ending in
  // "/" or "/." asks for a folder, which the whole road answers).
  if (has_traversal(path)) return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == ".") return std::nullopt;
  const std::string parent(path.substr(0, slash));
  const Folder* folder = folder_of(parent);
  if (!folder->fd) return std::nullopt;
  auto opened = common::open_name_below(folder->fd.get(), name, flags);
  if (!opened) return std::nullopt;
  // A regular file with no link or mount on its way from a folder judged
  // whole: no excluded folder holds it (that takes the folder), so only the
  // identity rule of their files is left to ask.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!roots_.excluded.empty() && is_guarded_file(st, roots_.excluded)) return std::nullopt;
  std::string where = folder->where.native();
  if (!where.ends_with('/')) where += '/';
  where += name;
  return Entry{std::move(*opened), std::move(where)};
}

namespace {

// The folder of a path about to be written or acted on, opened through the
// road, and its last component as written (not judged yet).
FileResult<ConfinedParent> open_parent(std::string_view path, const Roots& roots) {
  const auto split = parent_and_name(path);
  if (!split) return std::unexpected(split.error());
  const auto* parent = &split->first;
  const auto* name = &split->second;
  if (parent->empty())
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot resolve parent of '{}': {}", common::text::quoted_start(path),
                    os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)))));
  auto dir = open_confined(*parent, roots, std::nullopt, O_RDONLY | O_DIRECTORY, "write");
  if (!dir) {
    auto& error = dir.error().error;
    if (error.kind == FileError::Kind::BadRequest) {
      const auto at = error.message.find("': ");
      const std::string why = at == std::string::npos ? error.message : error.message.substr(at + 3);
      return std::unexpected(FileError::bad_request(
          fmt::format("cannot resolve parent of '{}': {}", common::text::quoted_start(path), why)));
    }
    return std::unexpected(outside(path, "write"));
  }
  return ConfinedParent{std::move(dir->fd), std::move(dir->path), *name};
}

}  // namespace

FileResult<ConfinedParent> open_confined_parent(std::string_view path, const Roots& roots) {
  auto parent = open_parent(path, roots);
  if (parent && is_excluded(parent->dir_path / parent->name, roots))
    return std::unexpected(outside(path, "write"));
  return parent;
}

FileResult<ConfinedParent> open_entry_itself(std::string_view path, const Roots& roots,
                                             std::string_view operation) {
  auto parent = open_parent(path, roots);
  if (!parent) {
    auto& error = parent.error();
    if (error.kind == FileError::Kind::PathOutsideSandbox) {
      // Reached through a link (which the road never follows): what it
      // names is told when it is, or holds, an excluded folder.
      struct stat st {};
      const auto where = try_canonical(fs::path(std::string(path)));
      if (where && ::lstat(where->c_str(), &st) == 0 && holds_excluded(st, *where, roots))
        return std::unexpected(holds_excluded_error(operation, path));
      return std::unexpected(outside(path, "access"));
    }
    if (error.kind == FileError::Kind::BadRequest && error.message.starts_with("cannot resolve parent of"))
      return std::unexpected(
          FileError::bad_request(fmt::format("cannot resolve path '{}': {}", common::text::quoted_start(path),
                                             error.message.substr(error.message.find("': ") + 3))));
    return parent;
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(
        FileError::bad_request(fmt::format("cannot resolve path '{}': {}", common::text::quoted_start(path),
                                           os_error_text({errno, std::system_category()}))));
  const fs::path where = parent->dir_path / parent->name;
  if (holds_excluded(st, where, roots)) return std::unexpected(holds_excluded_error(operation, path));
  if (is_excluded(where, roots)) return std::unexpected(outside(path, "access"));
  return parent;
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
                            std::optional<std::filesystem::path> data_dir,
                            const std::vector<std::filesystem::path>& state_dirs) {
  Roots roots;
  if (data_dir) roots.excluded.push_back(std::move(*data_dir));
  for (const auto& folder : state_dirs)
    if (!folder.empty() && std::ranges::find(roots.excluded, folder) == roots.excluded.end())
      roots.excluded.push_back(folder);
  roots.push_back(system_temp_dir());
  roots.push_back(common::user_dirs::home().value_or(roots.front()));
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!same(work_dir, roots[0]) && !same(work_dir, roots[1])) roots.push_back(work_dir);
  return roots;
}

}  // namespace mirbex::file
