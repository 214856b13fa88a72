#include "mirbex/shell/desktop_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <vector>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/path_names.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/user_dirs.hpp"

namespace fs = std::filesystem;

namespace mirbex::shell {

namespace {

// Whether `st` belongs to root or to this process's user.
bool owned_by_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// What a trusted walk ends at: the path the written one resolves to (no
// link in it, every folder of it passed) and the last entry's metadata.
struct Walked {
  fs::path real;
  struct stat st {};
};

// Why an entry does not pass: it belongs to another user, or it is a folder
// that others may write (its group, or every user) and is not sticky.
std::string not_ours(const fs::path& entry) { return entry.string() + " belongs to another user"; }
std::string written_by_others(const fs::path& entry, const struct stat& st) {
  return entry.string() +
         ((st.st_mode & S_IWOTH) != 0 ? " may be written by every user" : " may be written by its group");
}

// Walks the absolute `written` path as the kernel resolves it, one name at
// a time, each link read and followed there, and judges every entry met on
// the way: the folders, the links, the targets' folders and the last
// entry, each root's or this user's, each held by a folder that is root's
// or this user's and that no one else may write unless it is sticky (where
// another user can neither rename nor remove an entry not theirs). Nothing
// on the written path, nor on what its links name, can then be changed by
// anyone else, and the resolved path names what was judged for as long as
// only root and this user keep it so. Otherwise why not: the entry that
// does not pass and what is wrong with it, or "" when an entry is missing
// (or the path cannot be walked: not absolute, a link that cannot be read).
std::expected<Walked, std::string> walk_trusted(const fs::path& written) {
  if (!written.is_absolute()) return std::unexpected(std::string());
  const auto root = [](struct stat& st) -> std::expected<void, std::string> {
    if (::lstat("/", &st) != 0) return std::unexpected(std::string());
    if (!owned_by_us(st)) return std::unexpected(not_ours("/"));
    return {};
  };
  common::PathWalk walk("/", written);
  struct stat here {};
  if (auto passed = root(here); !passed) return std::unexpected(passed.error());
  while (walk.next()) {
    if (walk.name() == "..") {
      if (::lstat(walk.at().c_str(), &here) != 0) return std::unexpected(std::string());
      continue;
    }
    if (!S_ISDIR(here.st_mode)) return std::unexpected(std::string());
    if (!owned_by_us(here)) return std::unexpected(not_ours(walk.at()));
    if ((here.st_mode & kOthersWrite) != 0 && (here.st_mode & S_ISVTX) == 0)
      return std::unexpected(written_by_others(walk.at(), here));
    const fs::path next = walk.at() / walk.name();
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::unexpected(std::string());
    if (!owned_by_us(st)) return std::unexpected(not_ours(next));
    if (S_ISLNK(st.st_mode)) {
      if (walk.links() >= common::kMaxPathLinks)
        return std::unexpected(next.string() + " leads through too many links");
      const auto named = walk.follow(next);
      if (!named) return std::unexpected(std::string());
      if (named->is_absolute())
        if (auto passed = root(here); !passed) return std::unexpected(passed.error());
      continue;
    }
    walk.enter();
    here = st;
  }
  return Walked{walk.at(), here};
}

// walk_trusted, and the last entry no one else may write: why not otherwise.
std::expected<Walked, std::string> walk_unwritable(const fs::path& written) {
  auto walked = walk_trusted(written);
  if (walked && (walked->st.st_mode & kOthersWrite) != 0)
    return std::unexpected(written_by_others(walked->real, walked->st));
  return walked;
}

// The resolved folder `folder` when it passes walk_trusted and no one else
// may write it (sticky or not).
std::optional<fs::path> resolve_trusted_folder(const fs::path& folder) {
  auto walked = walk_unwritable(folder);
  if (!walked || !S_ISDIR(walked->st.st_mode)) return std::nullopt;
  return std::move(walked->real);
}

// Calls `fn` with each piece of the colon-separated `list`, in order.
template <class Fn>
void for_each_piece(std::string_view list, Fn fn) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    fn(fs::path(list.substr(start, end - start)));
    start = end + 1;
  }
}

// Appends `folder` to the colon-separated `list` unless it is there
// already.
void append(std::string& list, const fs::path& folder) {
  const std::string text = folder.string();
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (std::string_view(list).substr(start, end - start) == text) return;
    start = end + 1;
  }
  if (!list.empty()) list += ':';
  list += text;
}

// The trusted folders of `list`, else those of `fallback`.
std::string trusted_or(std::string_view list, std::string_view fallback) {
  auto kept = trusted_folders(list);
  return kept.empty() ? trusted_folders(fallback) : kept;
}

// The folder `folder` when it passes, or when it does not exist yet and the
// nearest folder above it that does passes (only root or this user could
// make it there); kNoFolder otherwise.
std::string own_folder(const std::optional<fs::path>& folder) {
  if (!folder || !folder->is_absolute()) return std::string(kNoFolder);
  const fs::path written = folder->lexically_normal();
  fs::path missing;  // the names below `at` that are not there yet
  for (fs::path at = written;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      const auto real = resolve_trusted_folder(at);
      return real ? (*real / missing).lexically_normal().string() : std::string(kNoFolder);
    }
    if (errno != ENOENT || !at.has_relative_path()) return std::string(kNoFolder);
    missing = missing.empty() ? at.filename() : at.filename() / missing;
  }
}

// A variable of the environment, "" when unset.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The deepest folders below "applications" an id's dashes are read as.
constexpr int kMaxEntryDepth = 8;

// The file `path` names when it is a regular file whose whole written path
// passes walk_trusted and that no one else may write: its resolved path.
std::optional<fs::path> trusted_entry(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto walked = walk_unwritable(path);
  if (walked && S_ISREG(walked->st.st_mode)) return std::move(walked->real);
  return std::nullopt;
}

// The entry `id` below `folder` (an "applications" folder), its dashes read
// as dashes or as folders, tried from the left: the rest of the id is
// looked for as a file in the folder reached so far, then each dash in
// turn ends a name that, when it is a folder there, is gone into, and the
// search goes on below it with what follows that dash. No name is gone back
// on: each prefix of the id is looked up once, and a name longer than a
// file name can be ends the search, so the steps are bounded (at most
// NAME_MAX names a folder, kMaxEntryDepth folders deep) whatever the id
// and the folders hold.
std::optional<fs::path> entry_below(const fs::path& folder, std::string_view id) {
  fs::path at = folder;
  std::size_t start = 0;  // where the name being read begins
  int depth = 0;
  if (auto found = trusted_entry(at / std::string(id))) return found;
  for (auto dash = id.find('-'); dash != std::string_view::npos && depth < kMaxEntryDepth;
       dash = id.find('-', dash + 1)) {
    if (dash - start > NAME_MAX) break;
    const fs::path below = at / std::string(id.substr(start, dash - start));
    struct stat st {};
    if (::stat(below.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    at = below;
    start = dash + 1;
    ++depth;
    if (auto found = trusted_entry(at / std::string(id.substr(start)))) return found;
  }
  return std::nullopt;
}

}  // namespace

bool trusted_folder(const fs::path& folder) { return resolve_trusted_folder(folder).has_value(); }

std::optional<std::string> why_left_out(const fs::path& path) {
  const auto walked = walk_unwritable(path);
  if (walked || walked.error().empty()) return std::nullopt;
  return walked.error();
}

std::string left_out_note(const std::vector<fs::path>& places) {
  for (const auto& place : places) {
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) continue;
    if (const auto why = why_left_out(place)) return " (" + place.string() + " was left out: " + *why + ")";
  }
  return {};
}

std::optional<fs::path> resolved_trusted_folder(const fs::path& folder) {
  return resolve_trusted_folder(folder);
}

std::string trusted_folders(std::string_view list) {
  std::string out;
  for_each_piece(list, [&](const fs::path& folder) {
    if (!folder.is_absolute()) return;
    if (const auto real = resolve_trusted_folder(folder)) append(out, *real);
  });
  return out;
}

std::string tool_search_path(std::string_view inherited) { return trusted_or(inherited, kSystemFolders); }

std::string launcher_search_path(std::string_view inherited, const std::optional<fs::path>& home) {
  const bool has_home = home && !home->empty() && home->is_absolute();
  const auto outside = [&](const fs::path& folder) {
    return !has_home || !common::lies_under(folder.lexically_normal(), *home);
  };
  std::string kept;
  for_each_piece(inherited, [&](const fs::path& folder) {
    if (!folder.is_absolute() || !outside(folder)) return;
    // Judged where it resolves too: a system folder that is a link into the
    // home folder is the home folder's.
    if (const auto real = resolve_trusted_folder(folder); real && outside(*real)) append(kept, *real);
  });
  return kept.empty() ? trusted_folders(kSystemFolders) : kept;
}

std::string user_program_folders(const std::optional<fs::path>& home) {
  std::string out;
  if (!home || home->empty() || !home->is_absolute()) return out;
  for (const char* below : kUserProgramFolders)
    if (const auto real = resolve_trusted_folder(*home / below)) append(out, *real);
  return out;
}

std::string launcher_child_path(std::string_view search_path, const std::optional<fs::path>& home) {
  std::string out = user_program_folders(home);
  for_each_piece(search_path, [&](const fs::path& folder) {
    if (!folder.empty()) append(out, folder);
  });
  return out;
}

std::optional<std::string> find_trusted_executable(std::string_view name, std::string_view path_text) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for_each_piece(path_text, [&](const fs::path& folder) {
    if (found || !folder.is_absolute()) return;
    const auto real = resolve_trusted_folder(folder);
    if (!real) return;
    const auto candidate = *real / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      return;
    // The file it names (links followed), every entry on the way judged.
    const auto walked = walk_unwritable(candidate);
    if (!walked || !S_ISREG(walked->st.st_mode)) return;
    found = candidate.string();
  });
  return found;
}

std::optional<std::string> find_trusted_program(const std::string& program, std::string_view path_text) {
  if (program.find('/') == std::string::npos) return find_trusted_executable(program, path_text);
  const fs::path written(program);
  if (!written.is_absolute() || !written.has_filename()) return std::nullopt;
  const auto real = resolve_trusted_folder(written.parent_path());
  if (!real) return std::nullopt;
  return find_trusted_executable(written.filename().string(), real->string());
}

namespace {

// The bytes of `file` judged as read_trusted_file says, at most `cap`; past
// it none, or when `cut` is given the first `cap` bytes up to the end of
// their last whole line, `cut` set.
std::optional<std::string> read_judged(const fs::path& file, std::size_t cap, bool* cut) {
  const auto walked = walk_unwritable(file);
  if (!walked || !S_ISREG(walked->st.st_mode)) return std::nullopt;
  const common::UniqueFd fd(::open(walked->real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != walked->st.st_dev || st.st_ino != walked->st.st_ino)
    return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > cap) {
      if (cut == nullptr) return std::nullopt;
      text.append(buffer, cap - text.size());
      const auto last = text.rfind('\n');
      text.resize(last == std::string::npos ? 0 : last + 1);
      *cut = true;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> read_trusted_file(const fs::path& file, std::size_t cap) {
  return read_judged(file, cap, nullptr);
}

std::optional<std::string> read_trusted_lines(const fs::path& file, std::size_t cap, bool& cut) {
  cut = false;
  return read_judged(file, cap, &cut);
}

DesktopFolders desktop_folders() {
  DesktopFolders out;
  out.data_dirs = trusted_or(variable("XDG_DATA_DIRS"), kDefaultDataDirs);
  out.config_dirs = trusted_or(variable("XDG_CONFIG_DIRS"), kDefaultConfigDirs);
  if (out.data_dirs.empty()) out.data_dirs = kNoFolder;
  if (out.config_dirs.empty()) out.config_dirs = kNoFolder;
  const auto home = common::user_dirs::home();
  out.data_home = own_folder(common::user_dirs::data_home(home));
  out.config_home = own_folder(common::user_dirs::config_home(home));
  return out;
}

bool is_desktop_id(std::string_view id) {
  if (!id.ends_with(".desktop") || id.size() == std::string_view(".desktop").size()) return false;
  return std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
  });
}

std::optional<fs::path> find_desktop_entry(std::string_view id, const DesktopFolders& folders) {
  if (!is_desktop_id(id)) return std::nullopt;
  std::optional<fs::path> found;
  const auto look = [&](const fs::path& base) {
    if (!found && base.is_absolute() && base != fs::path(kNoFolder))
      found = entry_below(base / "applications", id);
  };
  look(fs::path(folders.data_home));
  for_each_piece(folders.data_dirs, look);
  return found;
}

bool desktop_entry_installed(std::string_view id, const DesktopFolders& folders) {
  return find_desktop_entry(id, folders).has_value();
}

}  // namespace mirbex::shell
