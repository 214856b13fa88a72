#include "mirbex/extension/skills/startup_materialize.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "../file_read.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/startup.hpp"
#include "private_io.hpp"

namespace mirbex::extension::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::chrono::milliseconds, 5> kStartupRetryDelays = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

std::string path_text(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

std::error_code errno_now() { return {errno, std::system_category()}; }

// Metadata readable, links followed.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes `path` and what it holds; a link (also the path itself) is removed
// as a link, never followed.
std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_now();
  return {};
}

std::error_code write_file(const fs::path& file, std::string_view bytes) {
  return detail::write_private_file(file, bytes);
}

template <class F>
asio::awaitable<std::error_code> blocking_code(F fn) {
  try {
    co_return co_await common::async::run_blocking(fn);
  } catch (...) {
    co_return std::make_error_code(std::errc::io_error);
  }
}

ExtensionError with_text(std::string text) { return ExtensionError::io(std::move(text)); }

}  // namespace

// The same kinds and numbers as the database's start-up file steps.
bool is_retryable_startup_file_error(const std::error_code& error) {
  return db::is_retryable_file_error(error);
}

asio::awaitable<std::error_code> retry_startup_file_op(std::string label, fs::path path,
                                                       std::function<std::error_code()> op) {
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t attempt = 0; attempt < kStartupRetryDelays.size(); ++attempt) {
    auto run = [&op] { return op(); };
    const std::error_code error = co_await blocking_code(run);
    if (!error) co_return error;
    if (!is_retryable_startup_file_error(error)) co_return error;
    const auto delay = kStartupRetryDelays[attempt];
    common::log_event(*builtin_skills_logger(), spdlog::level::warn,
                      "Startup file operation failed; retrying",
                      {{"operation", label},
                       {"path", path_text(path)},
                       {"attempt", static_cast<std::int64_t>(attempt + 1)},
                       {"retry_after_ms", static_cast<std::int64_t>(delay.count())},
                       {"raw_os_error", error.value()},
                       {"error", error.message()}});
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto run = [&op] { return op(); };
  co_return co_await blocking_code(run);
}

std::expected<void, std::error_code> write_dir_recursive(std::span<const EmbeddedSkillFile> tree,
                                                         const fs::path& output) {
  for (const auto& file : tree) {
    const fs::path out = output / fs::path(file.path);
    if (auto failed = detail::make_private_dirs(out.parent_path())) return std::unexpected(failed);
    if (auto failed = write_file(out, file.bytes)) return std::unexpected(failed);
  }
  return {};
}

asio::awaitable<bool> version_file_matches(fs::path target, std::string version) {
  auto read = [&target] {
    return extension::detail::read_file_capped(target / ".version", std::size_t{64} * 1024);
  };
  try {
    auto text = co_await common::async::run_blocking(read);
    co_return text.has_value() && *text == version;
  } catch (...) {
    co_return false;
  }
}

MaterializeLockGuard::~MaterializeLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

asio::awaitable<std::expected<MaterializeLockGuard, ExtensionError>> MaterializeLockGuard::acquire(
    fs::path data_dir) {
  auto lock = [&data_dir]() -> std::expected<int, std::error_code> {
    if (auto failed = detail::make_private_dirs(data_dir)) return std::unexpected(failed);
    const fs::path file = data_dir / ".builtin-skills.lock";
    auto opened = common::open_private_file(file, O_RDWR | O_CREAT);
    if (!opened) return std::unexpected(detail::private_error_code(opened.error()));
    const int fd = opened->release();
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const auto error = errno_now();
      ::close(fd);
      return std::unexpected(error);
    }
    return fd;
  };
  std::expected<int, std::error_code> locked;
  try {
    locked = co_await common::async::run_blocking(lock);
  } catch (const std::exception& e) {
    co_return std::unexpected(with_text(std::string("builtin skills lock task failed: ") + e.what()));
  } catch (...) {
    co_return std::unexpected(with_text("builtin skills lock task failed: unknown"));
  }
  if (!locked) co_return std::unexpected(ExtensionError::io(locked.error()));
  co_return MaterializeLockGuard(*locked);
}

asio::awaitable<std::expected<void, ExtensionError>> materialize_embedded_builtin_skills_unlocked(
    fs::path data_dir, std::span<const EmbeddedSkillFile> tree, std::string version) {
  const fs::path target = data_dir / "builtin-skills";
  const fs::path staging = data_dir / ".builtin-skills.tmp";
  const fs::path old = data_dir / ".builtin-skills.old";

  auto make_data = [&data_dir] { return detail::make_private_dirs(data_dir); };
  if (auto failed = co_await blocking_code(make_data)) co_return std::unexpected(ExtensionError::io(failed));

  if (exists_followed(staging) || fs::is_symlink(staging)) {
    std::function<std::error_code()> remove_staging = [staging] { return remove_tree(staging); };
    auto failed = co_await retry_startup_file_op("remove builtin skills staging dir", staging,
                                                 std::move(remove_staging));
    if (failed) {
      co_return std::unexpected(
          with_text("failed to clean staging dir " + path_text(staging) + ": " + failed.message()));
    }
  }
  auto write = [&staging, &tree, &version]() -> std::error_code {
    if (auto failed = detail::make_private_dirs(staging)) return failed;
    if (auto written = write_dir_recursive(tree, staging); !written) return written.error();
    return write_file(staging / ".version", version);
  };
  if (auto failed = co_await blocking_code(write)) co_return std::unexpected(ExtensionError::io(failed));

  if (exists_followed(target)) {
    if (exists_followed(old) || fs::is_symlink(old)) {
      std::function<std::error_code()> remove_old = [old] { return remove_tree(old); };
      auto failed =
          co_await retry_startup_file_op("remove old builtin skills dir", old, std::move(remove_old));
      if (failed) {
        common::log_event(*builtin_skills_logger(), spdlog::level::warn,
                          "failed to remove stale old builtin skills tree before refresh",
                          {{"old", path_text(old)}, {"error", failed.message()}});
      }
    }
    std::function<std::error_code()> set_aside = [target, old] { return rename_path(target, old); };
    auto failed =
        co_await retry_startup_file_op("rename builtin skills target to old", target, std::move(set_aside));
    if (failed) co_return std::unexpected(ExtensionError::io(failed));
  }

  std::function<std::error_code()> swap_in = [staging, target] { return rename_path(staging, target); };
  auto swapped =
      co_await retry_startup_file_op("rename builtin skills staging to target", staging, std::move(swap_in));
  if (swapped) {
    if (exists_followed(old)) {
      std::function<std::error_code()> restore = [old, target] { return rename_path(old, target); };
      auto restored =
          co_await retry_startup_file_op("restore old builtin skills target", old, std::move(restore));
      if (restored) {
        common::log_event(
            *builtin_skills_logger(), spdlog::level::warn,
            "failed to restore old builtin skills tree after refresh failure",
            {{"old", path_text(old)}, {"target", path_text(target)}, {"error", restored.message()}});
      }
    }
    co_return std::unexpected(with_text("atomic rename staging\u2192target failed (" + path_text(staging) +
                                        " \u2192 " + path_text(target) + "): " + swapped.message()));
  }
  if (exists_followed(old) || fs::is_symlink(old)) {
    std::function<std::error_code()> remove_superseded = [old] { return remove_tree(old); };
    auto failed = co_await retry_startup_file_op("remove superseded builtin skills dir", old,
                                                 std::move(remove_superseded));
    if (failed) {
      common::log_event(*builtin_skills_logger(), spdlog::level::warn,
                        "failed to remove superseded builtin skills tree (leaving behind)",
                        {{"old", path_text(old)}, {"error", failed.message()}});
    }
  }
  co_return std::expected<void, ExtensionError>{};
}

asio::awaitable<std::expected<void, ExtensionError>> materialize_if_needed(
    fs::path data_dir, std::span<const EmbeddedSkillFile> tree, std::string version) {
  const fs::path target = data_dir / "builtin-skills";
  const std::string shown_target = path_text(target);
  const bool up_to_date = co_await version_file_matches(target, version);
  if (up_to_date) {
    common::log_event(*builtin_skills_logger(), spdlog::level::info,
                      "builtin skills up to date; skipping materialize",
                      {{"target", shown_target}, {"version", version}});
    co_return std::expected<void, ExtensionError>{};
  }
  common::log_event(*builtin_skills_logger(), spdlog::level::info, "materializing embedded builtin skills",
                    {{"target", shown_target}, {"version", version}});
  auto guard = co_await MaterializeLockGuard::acquire(data_dir);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  const bool up_to_date_under_lock = co_await version_file_matches(target, version);
  if (up_to_date_under_lock) {
    common::log_event(*builtin_skills_logger(), spdlog::level::info,
                      "builtin skills up to date after materialize lock; skipping rewrite",
                      {{"target", shown_target}, {"version", version}});
    co_return std::expected<void, ExtensionError>{};
  }
  auto written = co_await materialize_embedded_builtin_skills_unlocked(data_dir, tree, version);
  if (written) co_return written;
  std::error_code ec;
  const bool older_tree = fs::is_directory(target, ec) && fs::is_regular_file(target / ".version", ec);
  if (older_tree) {
    common::log_event(
        *builtin_skills_logger(), spdlog::level::warn,
        "failed to refresh builtin skills; continuing with existing tree",
        {{"target", path_text(target)}, {"version", version}, {"error", written.error().display()}});
    co_return std::expected<void, ExtensionError>{};
  }
  co_return written;
}

}  // namespace mirbex::extension::skills

#include "embedded_skills.hpp"

namespace mirbex::extension::skills {

std::span<const EmbeddedSkillFile> builtin_skills_tree() {
  return {detail::kEmbeddedSkillFiles, detail::kEmbeddedSkillFileCount};
}

}  // namespace mirbex::extension::skills
