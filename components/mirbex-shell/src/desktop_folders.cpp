#include "mirbex/shell/desktop_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/user_dirs.hpp"

namespace fs = std::filesystem;

namespace mirbex::shell {

namespace {

// Whether `st` belongs to root or to this process's user.
bool owned_by_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Whether the folder `real` (a canonical path) is one that only root or
// this user can change: it and every folder above it theirs, itself
// writable by no one else, a folder above writable by others only when
// sticky.
bool trusted_real_folder(const fs::path& real) {
  bool itself = true;
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_us(st)) return false;
    if ((st.st_mode & kOthersWrite) != 0 && (itself || (st.st_mode & S_ISVTX) == 0)) return false;
    itself = false;
    if (!at.has_relative_path()) break;
  }
  return true;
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

void append(std::string& list, const fs::path& folder) {
  if (!list.empty()) list += ':';
  list += folder.string();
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
  for (fs::path at = written;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) return trusted_folder(at) ? written.string() : std::string(kNoFolder);
    if (errno != ENOENT || !at.has_relative_path()) return std::string(kNoFolder);
  }
}

// A variable of the environment, "" when unset.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Whether `name` names a regular file below `folder`, its dashes read as
// dashes or as folders (each folder that exists tried), in a trusted
// folder.
bool entry_below(const fs::path& folder, std::string_view name, int depth) {
  struct stat st {};
  const fs::path whole = folder / std::string(name);
  if (::stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trusted_folder(folder)) return true;
  if (depth == 0) return false;
  for (auto dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    const fs::path below = folder / std::string(name.substr(0, dash));
    if (::stat(below.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (entry_below(below, name.substr(dash + 1), depth - 1)) return true;
  }
  return false;
}

// The deepest folders below "applications" an id's dashes are read as.
constexpr int kMaxEntryDepth = 8;

}  // namespace

bool trusted_folder(const fs::path& folder) {
  std::error_code ec;
  const auto real = fs::canonical(folder, ec);
  if (ec || !trusted_real_folder(real)) return false;
  fs::path at;
  for (const auto& part : folder.lexically_normal()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !owned_by_us(st)) return false;
  }
  return true;
}

std::string trusted_folders(std::string_view list) {
  std::string out;
  for_each_piece(list, [&](const fs::path& folder) {
    if (folder.is_absolute() && trusted_folder(folder)) append(out, folder);
  });
  return out;
}

std::string tool_search_path(std::string_view inherited) { return trusted_or(inherited, kSystemFolders); }

std::string launcher_search_path(std::string_view inherited, const std::optional<fs::path>& home) {
  std::string outside;
  for_each_piece(inherited, [&](const fs::path& folder) {
    if (!folder.is_absolute()) return;
    if (home && !home->empty() && home->is_absolute() && common::lies_under(folder.lexically_normal(), *home))
      return;
    append(outside, folder);
  });
  return trusted_or(outside, kSystemFolders);
}

std::optional<std::string> find_trusted_executable(std::string_view name, std::string_view path_text) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for_each_piece(path_text, [&](const fs::path& folder) {
    if (found || !folder.is_absolute() || !trusted_folder(folder)) return;
    const auto candidate = folder / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      return;
    // The file it names (links followed) and that file's folder too.
    std::error_code ec;
    const auto real = fs::canonical(candidate, ec);
    struct stat named {};
    if (ec || !owned_by_us(st) || (st.st_mode & kOthersWrite) != 0 ||
        !trusted_real_folder(real.parent_path()) || ::lstat(candidate.c_str(), &named) != 0 ||
        !owned_by_us(named))
      return;
    found = candidate.string();
  });
  return found;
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

bool desktop_entry_installed(std::string_view id, const DesktopFolders& folders) {
  if (!is_desktop_id(id)) return false;
  bool found = false;
  const auto look = [&](const fs::path& base) {
    if (!found && base.is_absolute() && base != fs::path(kNoFolder))
      found = entry_below(base / "applications", id, kMaxEntryDepth);
  };
  look(fs::path(folders.data_home));
  for_each_piece(folders.data_dirs, look);
  return found;
}

}  // namespace mirbex::shell
