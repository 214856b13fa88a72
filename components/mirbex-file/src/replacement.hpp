#pragma once
// A file written beneath an open folder without following a link, the one
// way the file service creates or replaces a file: the content goes to a
// private temporary file beside the name (created exclusively, 0600), which
// is synced, given its mode and renamed over the name. No other name of an
// old file there changes, a crash leaves the old file or the new one whole,
// and a replacement dropped before it is committed removes its temporary
// file. A link at the name is replaced as a name, never written through.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mirbex/common/confined_path.hpp"

namespace mirbex::file::detail {

// The process's file mode creation mask, read once (without changing it).
mode_t creation_mask();

class Replacement {
 public:
  // A temporary file named ".mirbex-{kind}.{id}.tmp" in the folder open as
  // `dir` (its descriptor is duplicated), to replace `name` there.
  static std::expected<Replacement, std::error_code> begin(int dir, std::string name, std::string_view kind);

  Replacement(Replacement&& other) noexcept
      : dir_(std::move(other.dir_)),
        name_(std::move(other.name_)),
        temp_(std::exchange(other.temp_, {})),
        file_(std::move(other.file_)) {}
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { abandon(); }

  // Where the content is written.
  int fd() const { return file_.get(); }

  // Gives the file `mode`, syncs it and renames it over the name; on a
  // failure the temporary file is removed.
  std::expected<void, std::error_code> commit(mode_t mode);

  // The two halves of commit() for files synced together: ready() gives the
  // file `mode` and closes it, the caller then makes it durable (one sync
  // of its file system for many files), and name() renames it over the
  // name. On a failure of either the temporary file is removed.
  std::expected<void, std::error_code> ready(mode_t mode);
  std::expected<void, std::error_code> name();
  // Syncs a file made ready on its own (reopened by its temporary name);
  // on a failure the temporary file is removed.
  std::expected<void, std::error_code> sync();
  // The folder it is made in.
  int dir() const { return dir_.get(); }

  // Removes the temporary file (nothing once committed or abandoned).
  void abandon();

 private:
  Replacement(common::UniqueFd dir, std::string name, std::string temp, common::UniqueFd file)
      : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), file_(std::move(file)) {}

  common::UniqueFd dir_;
  std::string name_;
  std::string temp_;  // empty once committed or abandoned
  common::UniqueFd file_;
};

// The folders of `relative` below the folder open as `dir`, each opened
// (and made with mode 0777 less the mask when missing) without following a
// link: the deepest one, or the errno of the first that cannot be (ELOOP for
// a link, ENOTDIR for a file in a folder's place). `relative` holds no ".."
// and is not absolute.
std::expected<common::UniqueFd, int> make_folders_beneath(int dir, const std::filesystem::path& relative);

}  // namespace mirbex::file::detail
