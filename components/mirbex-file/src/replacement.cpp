/*
 * Replaces a file by writing a temporary one beside it and renaming that over the name, and makes
 * folders one step at a time below an open one. A Replacement starts with begin(), takes its
 * content through fd(), and ends either with commit() or, for batches, with ready(), a sync and
 * name(). A non-empty temp_ marks a temporary file that still has to be renamed or removed, and
 * the steps refuse to run once it is empty.
 */
#include "replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mirbex/common/id.hpp"

namespace mirbex::file::detail {

namespace {

// Call it right after the failing call: closing or unlinking, as abandon() does, may overwrite
// errno.
std::error_code errno_code() { return {errno, std::system_category()}; }

}  // namespace

mode_t creation_mask() {
  static const mode_t mask = [] {
    FILE* status = std::fopen("/proc/self/status", "re");
    // The value kept when the status file cannot be opened or has no such line.
    unsigned value = 022;
    if (status != nullptr) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "Umask: %o", &value) == 1) break;
      std::fclose(status);
    }
    return static_cast<mode_t>(value);
  }();
  return mask;
}

std::expected<Replacement, std::error_code> Replacement::begin(int dir, std::string name,
                                                               std::string_view kind) {
  // An own descriptor lets the caller close `dir` while this replacement is still pending.
  common::UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own) return std::unexpected(errno_code());
  std::string temp = ".mirbex-" + std::string(kind) + "." + common::generate_id() + ".tmp";
  common::UniqueFd file(
      ::openat(own.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_code());
  return Replacement(std::move(own), std::move(name), std::move(temp), std::move(file));
}

std::expected<void, std::error_code> Replacement::commit(mode_t mode) {
  if (temp_.empty()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fchmod(file_.get(), mode) != 0 || ::fsync(file_.get()) != 0) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  file_.reset();
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  temp_.clear();
  return {};
}

std::expected<void, std::error_code> Replacement::ready(mode_t mode) {
  if (temp_.empty() || !file_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fchmod(file_.get(), mode) != 0) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  // Closed now: a batch of many holds one descriptor each (its folder's).
  if (::close(file_.release()) != 0 && errno != EINTR) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> Replacement::name() {
  // Only temp_ is checked here; running ready() and making the data durable beforehand is up to
  // the caller.
  if (temp_.empty()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  temp_.clear();
  return {};
}

std::expected<void, std::error_code> Replacement::sync() {
  if (temp_.empty()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  common::UniqueFd file(::openat(dir_.get(), temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || ::fsync(file.get()) != 0) {
    const auto ec = errno_code();
    abandon();
    return std::unexpected(ec);
  }
  return {};
}

void Replacement::abandon() {
  file_.reset();
  // Also the case of a moved-from object, whose temp_ was emptied, so its destructor does not
  // unlink the new owner's file.
  if (temp_.empty()) return;
  ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
}

std::expected<common::UniqueFd, int> make_folders_beneath(int dir, const std::filesystem::path& relative) {
  common::UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.native() == "/") return std::unexpected(EXDEV);
    // EEXIST is no failure: the folder may be there already or have just been made by another
    // process, and the open below decides whether it really is a folder.
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = common::open_beneath(current.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

}  // namespace mirbex::file::detail
