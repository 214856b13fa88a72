#pragma once
// Files and folders the server keeps in its data folder are private to the
// user it runs as, and nobody can redirect them:
//
// - folders are created with mode 0700 and files with mode 0600; a file
//   opened for writing that has wider modes (left by an older version) is
//   narrowed to its owner's bits;
// - a file is opened without following a link in its last path component,
//   and only a regular file is accepted: a link, a folder or a pipe where a
//   file is expected is an error that names the path;
// - a temporary file is created exclusively under a fresh name, so that
//   nothing planted under that name is ever written through.
//
// Every writer of the data folder goes through these calls. A path below
// the held data folder is reached through its descriptor, wherever the
// folder is now (held_folder.hpp).

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace mirbex::common {

// An open file descriptor, closed when the value goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct PrivateFileError {
  enum class Kind {
    Link,        // a symbolic link where a file is expected
    NotRegular,  // a folder, pipe, socket or device where a file is expected
    System,      // any other failure, `error` holds the errno
  };
  Kind kind = Kind::System;
  std::filesystem::path path;
  int error = 0;

  bool not_found() const { return kind == Kind::System && error == ENOENT; }
  // What is wrong, without the path: "it is a symbolic link; ...", "it is
  // not a regular file", or the system's error text.
  std::string reason() const;
  // "<path>: <reason>".
  std::string to_string() const;
  // As an error code: the errno of a System failure; a link is ELOOP and
  // anything but a regular file EISDIR.
  std::error_code code() const;
};

// Creates `dir` and its missing parents with mode 0700. An existing folder,
// or a link to one, is accepted as it is.
std::expected<void, PrivateFileError> create_private_directories(const std::filesystem::path& dir);

// Makes the one folder `dir` (mode 0700; its parent must exist): EEXIST
// when anything is there already, a link included. errno is left as the
// failed call set it.
std::expected<void, PrivateFileError> make_private_directory(const std::filesystem::path& dir);

// The permission bits of `dir` that group or others hold (mode & 077; 0 for
// a private folder or when it cannot be examined). Follows links.
unsigned shared_mode_bits(const std::filesystem::path& dir);

// open(2) of `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT,
// O_EXCL, O_APPEND, O_TRUNC as wanted) plus O_NOFOLLOW and O_CLOEXEC; a file
// it creates gets mode 0600. Accepts regular files only. Opened for writing,
// a file whose group or other bits are set is narrowed to its owner's bits.
// Never blocks on a pipe planted in the file's place.
std::expected<UniqueFd, PrivateFileError> open_private_file(const std::filesystem::path& path, int flags);

// For a file that another library opens by name (SQLite): true when a
// regular file is at `path`, false when nothing is; a link or anything but a
// regular file is an error. Group and other bits of the file are cleared,
// through its name (no descriptor is opened, so no lock the process holds on
// the file through another descriptor is dropped).
std::expected<bool, PrivateFileError> check_private_file(const std::filesystem::path& path);

// A new file "<dir>/<stem>.<unique id>.tmp" created exclusively (mode 0600)
// and open for writing. A stem too long for that name to fit in a file
// name (NAME_MAX bytes) is cut at a character boundary.
struct PrivateTempFile {
  UniqueFd fd;
  std::filesystem::path path;
};
std::expected<PrivateTempFile, PrivateFileError> create_private_temp(const std::filesystem::path& dir,
                                                                     std::string_view stem);

// Whether `name` is a name create_private_temp makes: "<stem>.<unique
// id>.tmp", the id a lower-case UUID.
bool is_private_temp_name(std::string_view name);
// Removes the regular files of `dir` (not below it, no link followed) whose
// names create_private_temp makes: what writes cut short by the end of the
// process left. The number removed.
std::size_t remove_private_temps(const std::filesystem::path& dir);

// Writes all of `bytes`, resuming after interrupted or short writes. The
// errno of a failure; EIO when a write accepts nothing.
std::expected<void, int> write_fully(int fd, std::string_view bytes);

// Reads the whole file (opened as open_private_file does, for reading) when
// it holds at most `limit` bytes; a longer file fails with EFBIG.
std::expected<std::string, PrivateFileError> read_private_file(const std::filesystem::path& path,
                                                               std::size_t limit);

// Replaces `path` with `content`: written to a temporary file beside it,
// synced, renamed over `path` (a link there is replaced, never followed) and
// the folder synced. On failure the temporary file is removed and `path` is
// as it was.
std::expected<void, PrivateFileError> replace_private_file(const std::filesystem::path& path,
                                                           std::string_view content);

// Narrows what another writer left below `dir` (a library unpacking an
// archive, a copy that keeps modes) to its owner's bits: every folder, `dir`
// included, becomes 0700 and every file keeps its owner's bits alone. Links
// are neither followed nor changed.
std::expected<void, PrivateFileError> narrow_to_owner(const std::filesystem::path& dir);

// fsync of the folder `dir`, so that a rename in it survives a crash.
std::expected<void, PrivateFileError> sync_directory(const std::filesystem::path& dir);

// One sync of the whole file system that holds the folder `dir` (syncfs):
// every file written on it so far is on the disk afterwards, with every
// name made or moved, as after an fsync of each file and of each folder.
std::expected<void, PrivateFileError> sync_file_system(const std::filesystem::path& dir);

}  // namespace mirbex::common
