#include "copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "mirbex/common/id.hpp"
#include "mirbex/common/private_files.hpp"
#include "private_io.hpp"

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

// Copies the contents of the regular file `from` into the new private file
// `to` (no link followed), which keeps the owner's execute bit of `from`.
std::expected<void, std::error_code> copy_private_file(const fs::path& from, const fs::path& to) {
  common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return std::unexpected(errno_code());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto out = common::open_private_file(to, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(private_error_code(out.error()));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code());
    if (n == 0) break;
    if (auto written =
            common::write_fully(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(std::error_code(written.error(), std::system_category()));
  }
  if ((st.st_mode & S_IXUSR) != 0 && ::fchmod(out->get(), 0700) != 0) return std::unexpected(errno_code());
  return {};
}

// Copies the tree below `src` (links followed) into the existing folder
// `dst`: sub-folders recursively (private), regular files with their content
// (private, an owner's execute bit kept). A folder on the way down (one being copied further up,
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
      if (!common::make_private_directory(to)) return std::unexpected(errno_code());
      if (auto done = copy_tree(from, to, state); !done) return done;
    } else if (fs::is_regular_file(status)) {
      std::error_code size_error;
      state.bytes += fs::file_size(from, size_error);
      if (size_error) return std::unexpected(size_error);
      if (state.bytes > kMaxCopyBytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
      if (auto copied = copy_private_file(from, to); !copied) return copied;
    }
  }
  return {};
}

// A fresh hidden sibling of `target` holding the whole copy of `src`;
// nothing is left behind when the copy fails.
std::expected<fs::path, std::error_code> copy_aside(const fs::path& src, const fs::path& target) {
  const fs::path aside =
      target.parent_path() / ("." + target.filename().native() + ".partial-" + common::generate_short_id());
  if (!common::make_private_directory(aside)) return std::unexpected(errno_code());
  CopyState state;
  if (const auto id = folder_id(aside)) state.on_the_way.insert(*id);
  auto copied = copy_tree(src, aside, state);
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return std::unexpected(copied.error());
  }
  return aside;
}

// Moves the entries of the folder `from` into the folder `into`: files
// replace files, folders missing there move whole, folders present there are
// merged into.
std::expected<void, std::error_code> merge_moved(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path dest = into / source.filename();
    struct stat there {};
    const bool present = ::lstat(dest.c_str(), &there) == 0;
    if (it->is_directory(ec) && present && S_ISDIR(there.st_mode)) {
      if (auto merged = merge_moved(source, dest); !merged) return merged;
      continue;
    }
    if (present && S_ISDIR(there.st_mode)) {
      // A file of the source where the target has a folder: the folder stays.
      continue;
    }
    if (::rename(source.c_str(), dest.c_str()) != 0) return std::unexpected(errno_code());
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<bool, std::error_code> copy_into_place(const fs::path& src, const fs::path& target) {
  auto aside = copy_aside(src, target);
  if (!aside) return std::unexpected(aside.error());
  std::expected<bool, std::error_code> placed = true;
  if (::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      placed = false;
    } else {
      placed = std::unexpected(errno_code());
    }
    std::error_code ignored;
    fs::remove_all(*aside, ignored);
  }
  return placed;
}

std::expected<void, std::error_code> copy_merge_into(const fs::path& src, const fs::path& target) {
  auto aside = copy_aside(src, target);
  if (!aside) return std::unexpected(aside.error());
  std::expected<void, std::error_code> done;
  if (::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      done = merge_moved(*aside, target);
    } else {
      done = std::unexpected(errno_code());
    }
    std::error_code ignored;
    fs::remove_all(*aside, ignored);
  }
  return done;
}

}  // namespace mirbex::extension::skills::detail
