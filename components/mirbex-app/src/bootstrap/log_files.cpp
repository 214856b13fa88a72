#include "bootstrap/log_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirbex::app {

std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix) {
  // Calendar arithmetic: fmt's time formatting would use the local zone.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04}-{:02}-{:02}.{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), suffix);
}

LogFileBounds log_file_bounds_from_environment() {
  LogFileBounds bounds;
  const char* text = std::getenv("MIRBEX_LOG_DAY_CAP_BYTES");
  if (text == nullptr || *text == '\0') return bounds;
  const std::string_view value(text);
  std::size_t cap = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), cap);
  if (ec != std::errc() || end != value.data() + value.size() || cap < kLeastLogDayCap) {
    std::fprintf(
        stderr, "warning: ignoring MIRBEX_LOG_DAY_CAP_BYTES '%.64s': not a number of bytes of at least %zu\n",
        text, kLeastLogDayCap);
    return bounds;
  }
  bounds.day_cap_bytes = cap;
  return bounds;
}

std::size_t daily_files_bytes(const std::filesystem::path& dir, std::string_view suffix, std::int64_t day) {
  const auto path =
      dir / daily_file_name(std::chrono::system_clock::time_point(std::chrono::days(day)), suffix);
  std::size_t bytes = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
  for (std::size_t part = 1; ::lstat((path.string() + "." + std::to_string(part)).c_str(), &st) == 0; ++part)
    bytes += static_cast<std::size_t>(st.st_size);
  return bytes;
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::string suffix, LogFileBounds bounds,
                           std::shared_ptr<LogDayShare> share)
    : dir_(std::move(dir)),
      suffix_(std::move(suffix)),
      bounds_(bounds),
      share_(std::move(share)),
      lines_(
          kJsonLogLines, bounds.day_cap_bytes, [this](std::string_view text) { write_out(text); },
          share_ ? share_->bytes : nullptr, [this](std::size_t bytes) { return unwrite(bytes); }) {}

DailyLogFile::~DailyLogFile() {
  if (!fd_) return;
  lines_.end_day();
  write_pending();
}

std::filesystem::path DailyLogFile::part_path(std::size_t part) const {
  return path_.string() + "." + std::to_string(part);
}

std::expected<void, common::PrivateFileError> DailyLogFile::open_for(std::int64_t day) {
  if (fd_ && day == day_) return {};
  const auto path =
      dir_ / daily_file_name(std::chrono::system_clock::time_point(std::chrono::days(day)), suffix_);
  // Private, and never written through a link planted under its name.
  auto opened = common::open_private_file(path, O_RDWR | O_CREAT | O_APPEND);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (fd_) {
    lines_.end_day();
    write_pending();
  }
  fd_ = std::move(*opened);
  day_ = day;
  path_ = path;
  struct stat st {};
  file_bytes_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // A restart on the same day goes on with what the day's files hold.
  std::size_t day_bytes = file_bytes_;
  parts_ = 0;
  while (::lstat(part_path(parts_ + 1).c_str(), &st) == 0) {
    ++parts_;
    day_bytes += static_cast<std::size_t>(st.st_size);
  }
  if (share_) {
    // The first of the sharing files to open the day counts what all of
    // them hold for it; the others go on from that count.
    if (share_->day != day) {
      share_->day = day;
      std::size_t all = 0;
      for (const auto& suffix : share_->suffixes)
        all += suffix == suffix_ ? day_bytes : daily_files_bytes(dir_, suffix, day);
      *share_->bytes = all;
    }
    day_bytes = *share_->bytes;
  }
  lines_.start_day(day_bytes, last_line());
  rotate_failed_ = false;
  return {};
}

std::string DailyLogFile::last_line() const {
  // A note is short: a longer last line is none of them.
  constexpr std::size_t kTail = 4096;
  const std::size_t size = std::min(file_bytes_, kTail);
  std::string tail(size, '\0');
  if (size == 0 ||
      ::pread(fd_.get(), tail.data(), size, static_cast<off_t>(file_bytes_ - size)) !=
          static_cast<ssize_t>(size) ||
      tail.back() != '\n')
    return {};
  const auto before = tail.find_last_of('\n', size - 2);
  if (before == std::string::npos) return size == file_bytes_ ? tail : std::string();
  return tail.substr(before + 1);
}

bool DailyLogFile::unwrite(std::size_t bytes) {
  write_pending();
  // Only what this file holds as written: not after a lost write, nor when
  // the file is not the size written.
  struct stat st {};
  if (write_failed_ || bytes > file_bytes_ || ::fstat(fd_.get(), &st) != 0 ||
      static_cast<std::size_t>(st.st_size) != file_bytes_ ||
      ::ftruncate(fd_.get(), static_cast<off_t>(file_bytes_ - bytes)) != 0)
    return false;
  file_bytes_ -= bytes;
  return true;
}

void DailyLogFile::write(std::int64_t day, std::string_view lines) {
  if (!open_for(day)) return;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    lines_.take(lines.substr(0, length));
    lines.remove_prefix(length);
  }
  write_pending();
}

void DailyLogFile::idle() {
  lines_.idle();
  write_pending();
}

void DailyLogFile::write_out(std::string_view text) {
  // The lines of one call go out in one write rather than one write a
  // line: the file is still moved aside before the line that takes it past
  // its size, and a long run of lines is written a piece at a time.
  constexpr std::size_t kPendingBytes = std::size_t{64} << 10;
  const std::size_t bytes = file_bytes_ + pending_.size();
  if (bytes > 0 && bytes + text.size() > bounds_.rotate_bytes && !rotate_failed_) {
    write_pending();
    rotate();
  }
  pending_.append(text);
  if (pending_.size() >= kPendingBytes) write_pending();
}

void DailyLogFile::write_pending() {
  if (pending_.empty()) return;
  const std::string_view text = pending_;
  // A failed write (a full disk) loses its lines, said once on the console
  // until a write passes again; the file stays in use.
  auto written = common::write_fully(fd_.get(), text);
  if (!written && !write_failed_) {
    write_failed_ = true;
    std::fprintf(stderr,
                 "warning: the log file %s could not be written (%s); its lines are lost until it can\n",
                 path_.c_str(), std::strerror(written.error()));
  } else if (written && write_failed_) {
    write_failed_ = false;
    std::fprintf(stderr, "warning: the log file %s is written again; lines were lost before this\n",
                 path_.c_str());
  }
  file_bytes_ += text.size();
  pending_.clear();
}

void DailyLogFile::rotate() {
  // The full file is moved aside under the next free number; a name that
  // something else took meanwhile is skipped, never replaced.
  for (int tries = 0; tries < 16; ++tries) {
    const auto target = part_path(parts_ + 1);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ++parts_;
      auto fresh = common::open_private_file(path_, O_RDWR | O_CREAT | O_APPEND);
      if (fresh) {
        fd_ = std::move(*fresh);
        file_bytes_ = 0;
      } else {
        // The lines go on into the part just moved (its descriptor is kept).
        rotate_failed_ = true;
      }
      return;
    }
    if (errno != EEXIST) break;
    ++parts_;
  }
  // The file grows past its size; the day's cap still bounds it.
  rotate_failed_ = true;
}

}  // namespace mirbex::app
