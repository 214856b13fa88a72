#pragma once
// Work-tree files taken into a snapshot index, each from one open of it.
// Run on the blocking pool only.

#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/private_files.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/snapshot_service.hpp"
#include "snapshot_git.hpp"

namespace mirbex::file::snapshot {

// Why a file could not be taken, and whose failure it is: the work tree's
// (the file changed while it was read, or cannot be read: a refusal that
// names it) or the repository's (an internal failure).
struct TakeFailure {
  std::string reason;
  bool work_tree = false;

  // BadRequest for the work tree's, Internal for the repository's: "{what}:
  // {reason}".
  FileError error(const std::string& what) const;
};

// What a workspace file becomes in the repository, taken from one open of
// it: its bytes, mode and stat data all come from that descriptor, so a
// name switched after the listing (a hard link of the data key renamed
// over a judged file) is judged and read as what was opened, and the
// library never opens a workspace file by name for its content.
class WorkFiles {
 public:
  enum class Taken {
    Added,    // the index entry now holds what was opened
    Gone,     // nothing the index can hold is there (missing, a FIFO, a plain folder)
    LeftOut,  // one of the excluded folders' files: the index is left as it was
  };

  WorkFiles(git_repository* repo, git_index* index, const WorkspaceState& state);

  // Why the workspace cannot be read at all; nothing when it can.
  std::optional<TakeFailure> open();

  // `path` (relative to the work tree, as the library lists it) into the
  // index; the error is the reason alone.
  std::expected<Taken, TakeFailure> take(std::string path);

 private:
  static constexpr std::size_t kReadPiece = 64 * 1024;

  struct OdbStreamFree {
    void operator()(git_odb_stream* stream) const;
  };

  std::expected<int, TakeFailure> folder_of(const std::filesystem::path& parent);
  bool is_excluded_open(const struct stat& st) const;
  std::expected<Taken, TakeFailure> take_link(int link, const struct stat& st, const std::string& path);
  std::expected<Taken, TakeFailure> take_repository(const struct stat& st, const std::string& path);
  unsigned int file_mode(const std::string& path, const struct stat& st) const;
  std::expected<git_oid, TakeFailure> blob_of(int fd, const struct stat& st, const std::string& path);
  std::expected<git_oid, TakeFailure> filtered_blob(int fd, const std::string& path);
  std::expected<void, TakeFailure> put(const std::string& path, const struct stat& st, unsigned int mode,
                                       const git_oid& id);

  git_repository* repo_;
  git_index* index_;
  const WorkspaceState& state_;
  bool conflicts_ = false;
  common::UniqueFd root_;
  Odb odb_;
  common::UniqueFd dir_;
  std::filesystem::path dir_path_;
  std::vector<char> buffer_;
};

// Adds every work-tree file that the ignore rules leave in ("*", default
// options: the files the library would add, and the removal of those
// gone), each from a descriptor of its own, none of the excluded folders'
// files; `what` leads the failure.
FileResult<void> add_all_files(git_repository* repo, git_index* index, const WorkspaceState& state,
                               const std::string& what);

}  // namespace mirbex::file::snapshot
