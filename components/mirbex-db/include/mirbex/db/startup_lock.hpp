#pragma once
// The start-up lock: the file beside the database file that every start (and
// the one-time copy of the legacy database) holds while it prepares, opens,
// migrates or moves aside the database file, so that two processes never do
// that at once.

#include <expected>
#include <filesystem>
#include <system_error>

namespace mirbex::db {

// The lock file beside a database file: its name with ".migrate.lock" appended
// (mirbex-backend.db -> mirbex-backend.db.migrate.lock).
std::filesystem::path migrate_lock_path(const std::filesystem::path& database_path);

// An exclusive advisory lock (flock) on the migrate lock file, held while the
// guard lives. The file is never removed; a lock of a process that died is
// released by the operating system.
class MigrateLockGuard {
 public:
  // Creates missing parent folders (0700) and the file (0600), then waits
  // (without a time limit) until the exclusive lock is granted. A link or
  // anything but a regular file at `lock_path` is refused (ELOOP for a link).
  static std::expected<MigrateLockGuard, std::error_code> acquire(const std::filesystem::path& lock_path);

  MigrateLockGuard(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard& operator=(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard(const MigrateLockGuard&) = delete;
  MigrateLockGuard& operator=(const MigrateLockGuard&) = delete;
  ~MigrateLockGuard();

 private:
  explicit MigrateLockGuard(int fd) noexcept : fd_(fd) {}
  void release() noexcept;
  int fd_ = -1;
};

}  // namespace mirbex::db
