#include "bootstrap/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace mirbex::app {

namespace {

constexpr const char* kLockFileName = "mirbex-backend.lock";
constexpr unsigned kProgressEvery = 50;

BootstrapError open_failure(std::string source) {
  return BootstrapError(BootstrapErrorKind::DataInitFailed, "data.lock",
                        "failed to open the data directory lock")
      .with_source(std::move(source));
}

}  // namespace

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DataDirLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<DataDirLock, BootstrapError> acquire_data_dir_lock(const std::filesystem::path& data_dir,
                                                                 DataDirLockTiming timing) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(open_failure(ec.message()));
  const auto path = data_dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(open_failure(std::generic_category().message(errno)));
  DataDirLock file(fd);

  unsigned waits = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    const int err = errno;
    if (err == EWOULDBLOCK || err == EINTR) {
      if (err == EINTR) continue;
      if (waits == timing.max_waits) {
        data_dir_lock_logger()->error("Data directory is locked by another backend; not starting");
        return std::unexpected(BootstrapError(BootstrapErrorKind::DataDirInUse, "data.lock",
                                              "another backend is using this data directory; stop it first"));
      }
      ++waits;
      if (waits % kProgressEvery == 0) {
        data_dir_lock_logger()->info("Data directory is locked by another backend; waiting retried={}",
                                     waits);
      }
      std::this_thread::sleep_for(timing.pause);
      continue;
    }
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
