/*
 * Takes an exclusive flock on one file in the data folder by polling without blocking in the
 * kernel, so that a wait can be bounded, logged and given up. The result has three outcomes: a
 * held lock, an error, or a lock that is not held, which is still a success value. Callers that
 * need exclusivity must therefore ask held() too.
 */
#include "bootstrap/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::app {

namespace {

constexpr const char* kLockFileName = "mirbex-backend.lock";
// Counted in waits, not time: with the default 100 ms pause, a line about every 5 s.
constexpr unsigned kProgressEvery = 50;

BootstrapError open_failure(std::string source) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, "data.lock",
                        "failed to open the data directory lock")
      .with_source(std::move(source));
}

}  // namespace

std::expected<DataDirLock, BootstrapError> acquire_data_dir_lock(const std::filesystem::path& data_dir,
                                                                 DataDirLockTiming timing) {
  if (auto made = common::create_private_directories(data_dir); !made)
    return std::unexpected(open_failure(made.error().to_string()));
  // Private like every file of the folder, and never a link planted there.
  auto opened = common::open_private_file(data_dir / kLockFileName, O_WRONLY | O_CREAT);
  if (!opened) return std::unexpected(open_failure(opened.error().to_string()));
  // The number is read before the move empties `opened`; `file` then keeps the descriptor open
  // through the loop.
  const int fd = opened->get();
  DataDirLock file(std::move(*opened));

  unsigned waits = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    // Saved at once, since the stop callback or logging may overwrite errno.
    const int err = errno;
    if (err == EWOULDBLOCK || err == EINTR) {
      if (err == EINTR) continue;
      // With the defaults, 150 pauses of 100 ms and a 151st try; a max_waits of 0 fails on the
      // first refusal.
      if (waits == timing.max_waits) {
        data_dir_lock_logger()->error("Data directory is locked by another backend; not starting");
        return std::unexpected(BootstrapError(BootstrapErrorKind::DataDirInUse, "data.lock",
                                              "another backend is using this data directory; stop it first"));
      }
      // A signal ends the wait: the caller sees it and ends the start-up.
      if (timing.stop && timing.stop()) return DataDirLock();
      ++waits;
      if (waits % kProgressEvery == 0) {
        data_dir_lock_logger()->info("Data directory is locked by another backend; waiting retried={}",
                                     waits);
      }
      std::this_thread::sleep_for(timing.pause);
      continue;
    }
    // The file system offers no locks, so waiting would not help; the start goes on unheld.
    if (err == ENOTSUP || err == ENOLCK || err == EOPNOTSUPP) {
      data_dir_lock_logger()->warn(
          "The data directory cannot be locked; starting without the guarantee that no other backend uses it "
          "error={}",
          std::generic_category().message(err));
      return DataDirLock();
    }
    return std::unexpected(
        BootstrapError(BootstrapErrorKind::DataInitFailed, "data.lock", "failed to lock the data directory")
            .with_source(std::generic_category().message(err)));
  }
}

}  // namespace mirbex::app
