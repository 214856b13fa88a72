/*
 * Serialises work on a database through an exclusive flock on a lock file beside it. The path is
 * derived from the database's name, acquire waits on that file, and the guard it returns owns the
 * descriptor until released, destroyed or assigned over. An fd_ of -1 means nothing is held.
 */
#include "mirbex/db/startup_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::db {

std::filesystem::path migrate_lock_path(const std::filesystem::path& database_path) {
  constexpr std::string_view kFallback = "zaredo.migrate.lock";
  const auto name = database_path.filename();
  // A path ending in a slash has no filename: "data/" gives "data/zaredo.migrate.lock".
  if (name.empty()) return database_path / kFallback;
  // A name that is not valid UTF-8 falls back to the fixed name.
  const std::string raw = name.native();
  const bool utf8 = common::text::is_valid_utf8(raw);
  auto result = database_path;
  // The suffix follows the whole name, so "app.db" and "app.sqlite" get separate locks.
  result.replace_filename(utf8 ? raw + ".migrate.lock" : std::string(kFallback));
  return result;
}

std::expected<MigrateLockGuard, std::error_code> MigrateLockGuard::acquire(
    const std::filesystem::path& lock_path) {
  const auto parent = lock_path.parent_path();
  if (!parent.empty()) {
    if (auto made = common::create_private_directories(parent); !made)
      return std::unexpected(std::error_code(made.error().error, std::generic_category()));
  }
  // Private (0600), and never a link planted under its name (ELOOP).
  auto opened = common::open_private_file(lock_path, O_RDWR | O_CREAT);
  if (!opened) {
    const int error = opened.error().error != 0 ? opened.error().error : EINVAL;
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  int fd = opened->release();
  int rc = 0;
  // Blocks without a timeout; a signal that interrupts the wait only restarts it.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saves errno before close can overwrite it.
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return MigrateLockGuard(fd);
}

MigrateLockGuard::MigrateLockGuard(MigrateLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MigrateLockGuard& MigrateLockGuard::operator=(MigrateLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MigrateLockGuard::~MigrateLockGuard() { release(); }

// The file stays on disk: unlinking it could let two processes lock different inodes under one
// name.
void MigrateLockGuard::release() noexcept {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a repeated call harmless, as the descriptor number may be reused.
  fd_ = -1;
}

}  // namespace mirbex::db
