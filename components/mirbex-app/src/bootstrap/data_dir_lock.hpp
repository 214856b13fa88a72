#pragma once
// The data-folder lock: two backends never work on one data folder at once.
// An exclusive flock on "mirbex-backend.lock" in the data folder, held for the
// life of the server; a second backend waits up to about 15 s for it, then
// gives up with BOOTSTRAP_DATA_DIR_IN_USE (exit code 3).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "bootstrap/bootstrap_error.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::app {

// The held lock: the open lock file (or nothing on a file system that cannot
// lock). Releasing it closes the file, which releases the lock.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(common::UniqueFd file) : file_(std::move(file)) {}

  bool held() const { return static_cast<bool>(file_); }
  void release() { file_.reset(); }

 private:
  common::UniqueFd file_;
};

struct DataDirLockTiming {
  std::chrono::milliseconds pause{100};
  unsigned max_waits = 150;
  // Asked before each pause; true gives the wait up, returning a lock that
  // is not held (the caller knows why).
  std::function<bool()> stop;
};

// Creates the folder (0700, with its parents), opens (or creates, 0600) the
// lock file without following a link, and takes the lock, waiting (blocking
// the calling thread) while another process holds it.
std::expected<DataDirLock, BootstrapError> acquire_data_dir_lock(const std::filesystem::path& data_dir,
                                                                 DataDirLockTiming timing = {});

}  // namespace mirbex::app
