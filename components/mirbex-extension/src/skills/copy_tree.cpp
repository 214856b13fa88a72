#include "copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "mirbex/common/id.hpp"

namespace mirbex::extension::skills::detail {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return {errno, std::system_category()}; }

// Identity of a folder, to tell when a copy reaches a folder it is already in.
using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// What one copy has entered and taken so far.
struct CopyState {
  std::set<FolderId> on_the_way;
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;
};

// Copies the tree below `src` (links followed) into the existing folder
// `dst`: sub-folders recursively, regular files with their content and
// permission bits. A folder on the way down (one being copied further up,
// or the copy's own destination) is not entered again. Special files are
// left out; a link whose target is gone fails the copy. An error while
// stepping to the next entry ends that folder quietly.
std::expected<void, std::error_code> copy_tree(const fs::path& src, const fs::path& dst, CopyState& state) {
  auto& on_the_way = state.on_the_way;
  const auto id = folder_id(src);
  if (!id) return std::unexpected(errno_code());
  if (!on_the_way.insert(*id).second) return {};
  struct Leave {
    std::set<FolderId>& set;
    FolderId id;
    ~Leave() { set.erase(id); }
  } leave{on_the_way, *id};

  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (++state.entries > kMaxCopyEntries)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    std::error_code probe;
    const fs::file_status status = fs::status(from, probe);
    if (probe) return std::unexpected(probe);
    if (fs::is_directory(status)) {
      const auto child = folder_id(from);
      if (!child) return std::unexpected(errno_code());
      if (on_the_way.contains(*child)) continue;
      if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(errno_code());
      if (auto done = copy_tree(from, to, state); !done) return done;
    } else if (fs::is_regular_file(status)) {
      std::error_code size_error;
      state.bytes += fs::file_size(from, size_error);
      if (size_error) return std::unexpected(size_error);
      if (state.bytes > kMaxCopyBytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
      std::error_code copy_error;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_error);
      if (copy_error) return std::unexpected(copy_error);
    }
  }
  return {};
}

}  // namespace

std::expected<bool, std::error_code> copy_into_place(const fs::path& src, const fs::path& target) {
  const fs::path aside =
      target.parent_path() / ("." + target.filename().native() + ".partial-" + common::generate_short_id());
  if (::mkdir(aside.c_str(), 0777) != 0) return std::unexpected(errno_code());
  CopyState state;
  if (const auto id = folder_id(aside)) state.on_the_way.insert(*id);
  auto copied = copy_tree(src, aside, state);
  bool placed = false;
  if (copied) {
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      placed = true;
    } else if (errno != EEXIST && errno != ENOTEMPTY) {
      copied = std::unexpected(errno_code());
    }
  }
  if (!placed) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  if (!copied) return std::unexpected(copied.error());
  return placed;
}

}  // namespace mirbex::extension::skills::detail
