#pragma once
// A user's regular file opened for reading, the one road by which the
// opener (mirbex/shell) and the live previews (mirbex/office) open the file
// a request names, and the previews again each time it changes.
//
// The path given is canonical (the caller resolved the request's links, as
// a user names a file through a link); it is opened through the one
// confinement road (open_confined: no link followed below its root, the
// data folder's files refused by identity) as a path first, and only once
// that entry is known to be a regular file is it opened for reading,
// through its descriptor (opening a FIFO or a device may act on it). Every
// later step works on that descriptor; `path` is where the kernel has it.
//
//   auto file = file::open_user_file(canonical, roots, workspace);
//   if (!file && file.error().kind == file::UserFileError::Kind::NotRegular) ...

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mirbex/common/private_files.hpp"
#include "mirbex/file/error.hpp"
#include "mirbex/file/path_safety.hpp"

namespace mirbex::file {

struct UserFile {
  common::UniqueFd fd;  // open for reading
  std::filesystem::path path;
  struct stat st {};
};

struct UserFileError {
  enum class Kind {
    Missing,     // nothing there, or the path does not resolve
    NotRegular,  // a folder, a FIFO, a socket or a device (`mode` says which)
    Refused,     // outside the roots, a link on the way, a file of the data folder (`error`)
  };
  Kind kind = Kind::Missing;
  FileError error;
  mode_t mode = 0;
};

std::expected<UserFile, UserFileError> open_user_file(const std::filesystem::path& canonical,
                                                      const Roots& roots,
                                                      const std::optional<std::string>& extra_root);

// The folder the server keeps its own names of the files it judged in (the
// live previews': mirbex/office/preview_document.hpp): the first excluded
// folder's (the data folder's) `kHandedOverFolder`, or a private folder of
// the server's user in the temporary folder when none is excluded.
std::filesystem::path handed_over_folder(const Roots& roots);

}  // namespace mirbex::file
