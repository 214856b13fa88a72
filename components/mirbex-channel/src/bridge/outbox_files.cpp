// The files kept with held replies: their folder (never a link, moved
// aside when anything else stands there), the copies made for the outbox
// within their room, and the sweep of those no row names.
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "bridge/held_files.hpp"
#include "bridge/log.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

// A kept file as the file names it: a plain name in the folder of the kept
// files (nothing else is ever read or removed through it).
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What stands at `path` goes to "<path>.refused-<n>" (nothing there is
// replaced, nothing it points to is touched), told in the log; false when it
// could not be moved.
bool move_aside(const std::filesystem::path& path, std::string_view what, std::string_view found) {
  for (int n = 1; n <= 100; ++n) {
    const auto aside = std::filesystem::path(path).concat(".refused-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log_event(*stream_relay_logger(), spdlog::level::warn, fmt::format("{} moved aside", what),
                {{"path", path.string()}, {"found", std::string(found)}, {"aside", aside.string()}});
      return true;
    }
    if (errno != EEXIST) break;
  }
  log_event(*stream_relay_logger(), spdlog::level::err, fmt::format("{} could not be moved aside", what),
            {{"path", path.string()}, {"found", std::string(found)}, {"error", std::strerror(errno)}});
  return false;
}

// What is at `path`, named for the log, when it is not of the kind `wanted`
// (a link counts as a link, never as what it points to); empty when it is,
// or when nothing is there.
std::string_view stands_instead(const std::filesystem::path& path, std::filesystem::file_type wanted) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec || type == wanted || type == std::filesystem::file_type::not_found) return {};
  switch (type) {
    case std::filesystem::file_type::symlink:
      return "a link";
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::regular:
      return "a file";
    case std::filesystem::file_type::fifo:
      return "a pipe";
    default:
      return "a special file";
  }
}

void remove_held_copy(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "kept chat file not removed",
              {{"path", path.string()}, {"error", ec.message()}});
  }
}

bool OpenReplies::files_dir_is_own() const {
  const auto& dir = files_dir_;
  const std::string_view found = stands_instead(dir, std::filesystem::file_type::directory);
  if (found.empty()) return true;
  // Never followed (a link to a folder elsewhere would have its files
  // swept): moved aside, and a folder of its own is made when one is needed.
  return move_aside(dir, "held chat files' place", found);
}

void OpenReplies::sweep_files(const std::vector<std::string>& kept) const {
  if (!files_dir_is_own()) return;
  std::set<std::string> named;
  for (const auto& file : kept) named.insert(std::filesystem::path(file).filename().string());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(files_dir_, ec)) {
    std::error_code kind;
    if (entry.is_symlink(kind) || entry.is_regular_file(kind)) {
      if (!named.contains(entry.path().filename().string())) remove_held_copy(entry.path());
    }
  }
}

std::expected<std::string, std::string> OpenReplies::copy_in(const std::string& path) {
  auto source = common::open_private_file(path, O_RDONLY);
  if (!source) return std::unexpected(source.error().to_string());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::lock_guard hold(files_mutex_);
  if (!files_dir_is_own())
    return std::unexpected(std::string("the held files' place is not a folder of its own"));
  const auto& dir = files_dir_;
  std::uint64_t used = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_error;
    if (!entry.is_regular_file(size_error)) continue;
    const auto bytes = entry.file_size(size_error);
    if (!size_error) used += bytes;
  }
  if (used + size > options_.files_limit) {
    return std::unexpected(fmt::format("it takes {} bytes, and {} of the {} bytes for held files are free",
                                       size, used < options_.files_limit ? options_.files_limit - used : 0,
                                       options_.files_limit));
  }
  auto made = common::create_private_directories(dir);
  if (!made) return std::unexpected(made.error().to_string());
  auto temp = common::create_private_temp(dir, "held");
  if (!temp) return std::unexpected(temp.error().to_string());
  std::vector<char> buffer(std::size_t{64} << 10);
  std::uint64_t copied = 0;
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Never past the room counted for it.
    if (copied > size) {
      failure = "the file grew while it was copied";
      break;
    }
    auto written =
        common::write_fully(temp->fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) {
      failure = std::strerror(written.error());
      break;
    }
  }
  if (failure.empty() && ::fsync(temp->fd.get()) != 0) failure = std::strerror(errno);
  temp->fd.reset();
  if (!failure.empty()) {
    remove_held_copy(temp->path);
    return std::unexpected(std::move(failure));
  }
  (void)common::sync_directory(dir);
  return temp->path.string();
}

boost::asio::awaitable<std::optional<std::string>> OpenReplies::keep_file(std::string path) {
  std::expected<std::string, std::string> copied = std::unexpected(std::string());
  auto job = [this, &path, &copied] { copied = copy_in(path); };
  co_await common::async::run_blocking(job);
  std::optional<std::string> out;
  if (copied) {
    out = std::move(*copied);
  } else {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "chat file not kept on disk for the outbox, held for this run only",
              {{"path", path}, {"error", copied.error()}});
  }
  co_return out;
}

}  // namespace mirbex::channel::bridge
