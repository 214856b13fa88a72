#pragma once
// An exclusive file lock of the installers, shared with other processes
// that use the same runtime folder.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace mirbex::runtime {

// An exclusive flock on a file (created 0600, never through a link), held
// while the value lives.
class FileLock {
 public:
  // Waits for the lock without holding a thread: a refused try calls
  // `on_wait` once and is retried every `poll`; cancelling the caller ends
  // the wait (the descriptor is closed).
  static boost::asio::awaitable<std::expected<FileLock, std::error_code>> acquire(
      std::filesystem::path path, std::function<void()> on_wait, std::chrono::milliseconds poll);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirbex::runtime
