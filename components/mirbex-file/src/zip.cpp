// Zip archives of given entries, cancellable between entries.

#include "mirbex/package/zip.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "blocking.hpp"
#include "caches.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/file/service.hpp"
#include "replacement.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;
using detail::on_blocking_pool;

namespace {

struct CheckedEntry {
  std::string name;
  std::optional<std::string> content;
  std::string given_path;
  std::string source;  // canonical, for file entries
};

// An entry name may not climb out of the folder it is unpacked into.
bool unsafe_entry_name(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  std::size_t i = 0;
  while (i <= name.size()) {
    const auto sep = name.find_first_of("/\\", i);
    const auto end = sep == std::string_view::npos ? name.size() : sep;
    if (name.substr(i, end - i) == "..") return true;
    if (sep == std::string_view::npos) break;
    i = sep + 1;
  }
  return name.find('\0') != std::string_view::npos;
}

// The archive is written to a replacement beside the target's name in its
// folder (opened through the road) and renamed over the name once finished:
// a cancelled or failed job leaves what was there before.
FileResult<bool> create_zip_sync(const ConfinedParent& target, const std::vector<CheckedEntry>& entries,
                                 const Roots& roots, const std::atomic<bool>& cancelled) {
  const auto text = path_text(target.dir_path / target.name);
  const auto cannot_create = [&](const std::error_code& ec) {
    return FileError::internal(fmt::format("cannot create ZIP file '{}': {}", text, os_error_text(ec)));
  };
  mode_t mode = 0666 & ~detail::creation_mask();
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return std::unexpected(cannot_create(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    if (S_ISDIR(st.st_mode))
      return std::unexpected(cannot_create(std::make_error_code(std::errc::is_a_directory)));
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  auto file = detail::Replacement::begin(target.dir.get(), target.name, "zip");
  if (!file) return std::unexpected(cannot_create(file.error()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  package::ZipStreamWriter writer(file->fd(), now.count());
  const auto give_up = [&]() { file->abandon(); };
  ConfinedFolders held(roots);
  std::size_t index = 0;
  for (const auto& entry : entries) {
    const std::size_t at = index++;
    if (cancelled.load()) {
      give_up();
      return false;
    }
    common::UniqueFd source;
    if (auto fast = entry.content ? std::nullopt : held.open(entry.source, O_RDONLY | O_NONBLOCK)) {
      source = std::move(fast->fd);
    } else if (!entry.content) {
      // The resolved source opened through the road: a name changed into a
      // link since the check leads nowhere.
      auto opened = open_confined(entry.source, roots, std::nullopt, O_RDONLY | O_NONBLOCK, "access");
      if (opened) source = std::move(opened->fd);
      if (!source) {
        give_up();
        // Swapped for a link since the check: the same refusal as then.
        auto& refused = opened.error().error;
        if (refused.kind == FileError::Kind::PathOutsideSandbox)
          return std::unexpected(std::move(refused).in_field(fmt::format("files[{}].file_path", at)));
        return std::unexpected(FileError::internal(
            fmt::format("ZIP: cannot read source file '{}': {}", entry.given_path, refused.message)));
      }
      // Swapped for a folder since the check.
      struct stat st {};
      if (::fstat(source.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        give_up();
        return std::unexpected(FileError::bad_request(
            fmt::format("ZIP: source '{}' is a directory; only files can be archived", entry.given_path)));
      }
    }
    if (auto started = writer.start_entry(entry.name); !started) {
      give_up();
      return std::unexpected(FileError::internal(
          fmt::format("ZIP: failed to start entry '{}': {}", entry.name, started.error())));
    }
    const auto write_failed = [&](const std::string& error) {
      give_up();
      return FileError::internal(fmt::format("ZIP: failed to write entry '{}': {}", entry.name, error));
    };
    if (entry.content) {
      if (auto written = writer.write(*entry.content); !written)
        return std::unexpected(write_failed(written.error()));
      continue;
    }
    char buffer[65536];
    for (;;) {
      const auto n = ::read(source.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto error = os_error_text({errno, std::system_category()});
        give_up();
        return std::unexpected(FileError::internal(
            fmt::format("ZIP: cannot read source file '{}': {}", entry.given_path, error)));
      }
      if (n == 0) break;
      if (auto written = writer.write(std::string_view(buffer, static_cast<std::size_t>(n))); !written)
        return std::unexpected(write_failed(written.error()));
    }
  }
  if (cancelled.load()) {
    give_up();
    return false;
  }
  if (auto finished = writer.finish(); !finished) {
    give_up();
    return std::unexpected(
        FileError::internal(fmt::format("ZIP: failed to finalize '{}': {}", text, finished.error())));
  }
  if (auto committed = file->commit(mode); !committed)
    return std::unexpected(FileError::internal(
        fmt::format("ZIP: failed to finalize '{}': {}", text, os_error_text(committed.error()))));
  return true;
}

}  // namespace

asio::awaitable<FileResult<bool>> FileService::create_zip(std::string path, std::vector<ZipEntry> entries,
                                                          std::optional<std::string> request_id) {
  for (const auto& entry : entries) {
    if (unsafe_entry_name(entry.name))
      co_return std::unexpected(FileError::bad_request(
          fmt::format("entry name '{}' contains invalid traversal patterns", entry.name)));
  }
  auto check = [&]() -> FileResult<std::pair<ConfinedParent, std::vector<CheckedEntry>>> {
    const JudgedFoldersScope judged;
    auto target = open_confined_parent(path, allowed_roots_);
    if (!target) return std::unexpected(std::move(target.error()));
    // Each member's folder judged once, each member by its name below it;
    // what those cannot answer for takes the whole road below.
    ConfinedFolders held(allowed_roots_);
    std::vector<CheckedEntry> checked;
    checked.reserve(entries.size());
    for (auto& entry : entries) {
      const std::string field = fmt::format("files[{}].file_path", checked.size());
      CheckedEntry c{std::move(entry.name), std::move(entry.content), std::move(entry.file_path), {}};
      if (!c.content) {
        if (auto opened = held.open(c.given_path, O_RDONLY | O_NONBLOCK)) {
          c.source = std::move(opened->path);
          checked.push_back(std::move(c));
          continue;
        }
        auto source = validate_path(c.given_path, allowed_roots_);
        if (!source) return std::unexpected(std::move(source.error()).in_field(field));
        // Tried through the road as well: what it refuses (a second name of
        // a data-folder file, a link met on the way) is refused as a path
        // outside, before anything is written.
        auto opened =
            open_confined(source->native(), allowed_roots_, std::nullopt, O_RDONLY | O_NONBLOCK, "access");
        if (!opened) return std::unexpected(std::move(opened.error().error).in_field(field));
        // A folder is no member: one that holds the data folder is refused
        // as such, any other named as what it is.
        struct stat st {};
        if (::fstat(opened->fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
          if (holds_excluded(st, opened->path, allowed_roots_))
            return std::unexpected(holds_excluded_error("archive", c.given_path, field));
          return std::unexpected(FileError::bad_request(
              fmt::format("ZIP: source '{}' is a directory; only files can be archived", c.given_path)));
        }
        c.source = source->native();
      }
      checked.push_back(std::move(c));
    }
    return std::pair{std::move(*target), std::move(checked)};
  };
  auto checked = co_await on_blocking_pool(check, "ZIP creation");
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (request_id)
    caches_->zip_jobs.write(*request_id, [&](auto& map) { map.insert_or_assign(*request_id, flag); });
  auto job = [&] {
    const JudgedFoldersScope judged;
    return create_zip_sync(checked->first, checked->second, allowed_roots_, *flag);
  };
  auto result = co_await on_blocking_pool(job, "ZIP creation");
  if (request_id) {
    caches_->zip_jobs.write(*request_id, [&](auto& map) {
      if (auto it = map.find(*request_id); it != map.end() && it->second == flag) map.erase(it);
    });
  }
  co_return result;
}

bool FileService::cancel_zip(const std::string& request_id) {
  std::shared_ptr<std::atomic<bool>> flag;
  caches_->zip_jobs.write(request_id, [&](auto& map) {
    if (auto it = map.find(request_id); it != map.end()) {
      flag = std::move(it->second);
      map.erase(it);
    }
  });
  if (!flag) return false;
  flag->store(true);
  return true;
}

}  // namespace mirbex::file
