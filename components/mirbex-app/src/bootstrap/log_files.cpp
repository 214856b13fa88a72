#include "bootstrap/log_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::app {

namespace {

constexpr std::string_view kTimePrefix = "{\"timestamp\":\"";
constexpr std::string_view kNoteTarget = "mirbex_core::bootstrap::log_files";

// The time stamp of a JSON line, and where the rest of the line begins
// (the whole line when it has none).
struct LineParts {
  std::string_view time;
  std::string_view rest;
};

LineParts split_line(std::string_view line) {
  if (!line.starts_with(kTimePrefix)) return {{}, line};
  const auto end = line.find('"', kTimePrefix.size());
  if (end == std::string_view::npos) return {{}, line};
  return {line.substr(kTimePrefix.size(), end - kTimePrefix.size()), line.substr(end)};
}

std::string note_line(std::string_view time, std::string_view level, std::uint64_t count,
                      std::string_view message, std::string_view target) {
  std::string out(kTimePrefix);
  if (time.empty()) {
    common::append_log_time(out, spdlog::log_clock::now());
  } else {
    out.append(time);
  }
  out += "\",\"level\":";
  common::json::write_string(out, level);
  out += ",\"fields\":{\"count\":";
  common::json::write_uint(out, count);
  out += ",\"message\":";
  common::json::write_string(out, message);
  out += "},\"target\":";
  common::json::write_string(out, target);
  out += "}\n";
  return out;
}

// The level and target of a JSON line, for the note that follows it.
std::pair<std::string, std::string> level_and_target(std::string_view line) {
  std::pair<std::string, std::string> out{"INFO", std::string(kNoteTarget)};
  auto parsed = common::json::parse(line);
  if (!parsed || !parsed->is_object()) return out;
  if (auto it = parsed->find("level"); it != parsed->end() && it->is_string())
    out.first = it->get<std::string>();
  if (auto it = parsed->find("target"); it != parsed->end() && it->is_string())
    out.second = it->get<std::string>();
  return out;
}

}  // namespace

std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix) {
  // Calendar arithmetic: fmt's time formatting would use the local zone.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{:04}-{:02}-{:02}.{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), suffix);
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, std::string suffix, LogFileBounds bounds)
    : dir_(std::move(dir)), suffix_(std::move(suffix)), bounds_(bounds) {}

DailyLogFile::~DailyLogFile() {
  if (fd_) end_day();
}

std::filesystem::path DailyLogFile::part_path(std::size_t part) const {
  return path_.string() + "." + std::to_string(part);
}

std::expected<void, common::PrivateFileError> DailyLogFile::open_for(std::int64_t day) {
  if (fd_ && day == day_) return {};
  const auto path =
      dir_ / daily_file_name(std::chrono::system_clock::time_point(std::chrono::days(day)), suffix_);
  // Private, and never written through a link planted under its name.
  auto opened = common::open_private_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (fd_) end_day();
  fd_ = std::move(*opened);
  day_ = day;
  path_ = path;
  struct stat st {};
  file_bytes_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // A restart on the same day goes on with what the day's files hold.
  day_bytes_ = file_bytes_;
  parts_ = 0;
  while (::lstat(part_path(parts_ + 1).c_str(), &st) == 0) {
    ++parts_;
    day_bytes_ += static_cast<std::size_t>(st.st_size);
  }
  // A day an earlier run capped stays capped (its warning is written).
  capped_ = day_bytes_ + kNoteRoom >= bounds_.day_cap_bytes;
  rotate_failed_ = false;
  return {};
}

void DailyLogFile::write(std::int64_t day, std::string_view lines) {
  if (!open_for(day)) return;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    take_line(lines.substr(0, length));
    lines.remove_prefix(length);
  }
}

void DailyLogFile::idle() {
  // Folding is for bursts: after a pause the next line is written whole.
  end_fold();
  last_.clear();
}

void DailyLogFile::take_line(std::string_view line) {
  const auto parts = split_line(line);
  if (!last_.empty() && split_line(last_).rest == parts.rest) {
    ++repeats_;
    repeat_time_.assign(parts.time);
    return;
  }
  end_fold();
  emit(line);
  last_.assign(line);
}

bool DailyLogFile::emit(std::string_view line) {
  if (!capped_ && day_bytes_ + line.size() + kNoteRoom > bounds_.day_cap_bytes) {
    capped_ = true;
    write_raw(
        note_line(split_line(line).time, "WARN", bounds_.day_cap_bytes,
                  fmt::format("the log files of this day reached their cap of {} bytes; the day's further "
                              "lines are counted, not written",
                              bounds_.day_cap_bytes),
                  kNoteTarget));
  }
  if (capped_) {
    ++refused_;
    refused_time_.assign(split_line(line).time);
    return false;
  }
  if (file_bytes_ > 0 && file_bytes_ + line.size() > bounds_.rotate_bytes && !rotate_failed_) rotate();
  write_raw(line);
  return true;
}

void DailyLogFile::end_fold() {
  if (repeats_ == 0) return;
  const std::uint64_t count = std::exchange(repeats_, 0);
  const auto [level, target] = level_and_target(last_);
  const std::string note = note_line(
      repeat_time_, level, count,
      fmt::format("(the last line was repeated {} {})", count, count == 1 ? "time" : "times"), target);
  // Refused, the note stands for every repeat it counts.
  if (!emit(note)) refused_ += count - 1;
}

void DailyLogFile::end_day() {
  end_fold();
  last_.clear();
  if (refused_ > 0) {
    const std::string note = note_line(
        refused_time_, "WARN", refused_,
        fmt::format("({} lines of this day were not written: the day's log cap of {} bytes was reached)",
                    refused_, bounds_.day_cap_bytes),
        kNoteTarget);
    // Within the room kept below the cap, which the runs before this one
    // may have used up on a day they capped (their warning stands then).
    if (day_bytes_ + note.size() <= bounds_.day_cap_bytes) write_raw(note);
  }
  refused_ = 0;
  capped_ = false;
}

void DailyLogFile::rotate() {
  // The full file is moved aside under the next free number; a name that
  // something else took meanwhile is skipped, never replaced.
  for (int tries = 0; tries < 16; ++tries) {
    const auto target = part_path(parts_ + 1);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ++parts_;
      auto fresh = common::open_private_file(path_, O_WRONLY | O_CREAT | O_APPEND);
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

void DailyLogFile::write_raw(std::string_view text) {
  // A failed write loses its lines; the file stays in use.
  (void)common::write_fully(fd_.get(), text);
  file_bytes_ += text.size();
  day_bytes_ += text.size();
}

}  // namespace mirbex::app
