#pragma once
// Writing the built-in skills compiled into the program out to
// <data>/builtin-skills at start-up: skipped when ".version" there holds
// exactly this version; otherwise written into ".builtin-skills.tmp" under
// an exclusive lock on ".builtin-skills.lock" and swapped in by renames, the
// previous tree kept as ".builtin-skills.old" until the swap succeeded.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension::skills {

// One file of the embedded tree, under its path relative to the root ("/"
// separated); folders are the paths' parents.
struct EmbeddedSkillFile {
  std::string_view path;
  std::string_view bytes;
};

// The built-in skills of this release, in ascending byte order of paths.
std::span<const EmbeddedSkillFile> builtin_skills_tree();

// The whole start-up step. A failed refresh while a complete older tree
// (a folder holding a regular ".version") is in place is logged and
// succeeds; otherwise its Io error is returned.
boost::asio::awaitable<std::expected<void, ExtensionError>> materialize_if_needed(
    std::filesystem::path data_dir, std::span<const EmbeddedSkillFile> tree, std::string version);

// Whether <target>/.version holds exactly `version`. Never fails.
boost::asio::awaitable<bool> version_file_matches(std::filesystem::path target, std::string version);

// Holds the exclusive advisory lock of <data>/.builtin-skills.lock while it
// lives.
class MaterializeLockGuard {
 public:
  static boost::asio::awaitable<std::expected<MaterializeLockGuard, ExtensionError>> acquire(
      std::filesystem::path data_dir);
  MaterializeLockGuard(MaterializeLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaterializeLockGuard& operator=(MaterializeLockGuard&&) = delete;
  ~MaterializeLockGuard();

 private:
  explicit MaterializeLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes and swaps the tree; the caller holds the lock.
boost::asio::awaitable<std::expected<void, ExtensionError>> materialize_embedded_builtin_skills_unlocked(
    std::filesystem::path data_dir, std::span<const EmbeddedSkillFile> tree, std::string version);

// Writes every file of `tree` below `output` (blocking).
std::expected<void, std::error_code> write_dir_recursive(std::span<const EmbeddedSkillFile> tree,
                                                         const std::filesystem::path& output);

// EACCES, EPERM, EAGAIN, ETIMEDOUT, EINTR, and the numbers 5, 32 and 33.
bool is_retryable_startup_file_error(const std::error_code& error);

// Runs `op` on the blocking pool up to six times, waiting 50, 100, 200, 400
// and 800 ms after each retryable failure (logged "Startup file operation
// failed; retrying"); any other failure, and the sixth attempt's outcome, is
// returned as it is.
boost::asio::awaitable<std::error_code> retry_startup_file_op(std::string label, std::filesystem::path path,
                                                              std::function<std::error_code()> op);

}  // namespace mirbex::extension::skills
