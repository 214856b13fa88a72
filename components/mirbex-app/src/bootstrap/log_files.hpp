#pragma once
// The daily log files and their bounds. A file is named by its UTC day and
// suffix ("2026-12-17.mirbex-core.log") and holds that day's newest lines;
// whatever a burst writes, a day costs the disk a bounded amount:
//
// - A line that repeats the one before it (all but the time stamp the same)
//   is not written again: the repeats are counted, and one line
//   "(the last line was repeated N times)", with the time of the last
//   repeat, follows as soon as another line comes or the writer falls idle.
// - A file that reaches `rotate_bytes` is moved aside as "<name>.1" (then
//   ".2", ...: the numbers in the order written) and the day goes on in a
//   fresh file of the day's name.
// - The files of one day hold at most `day_cap_bytes` together. The line
//   that would pass it is replaced by a warning that the day's cap is
//   reached; the day's further lines are counted, not written, and one line
//   at the end of the day (or when the server stops) says how many.
//
// The notes are JSON lines like any other: {"timestamp":..,"level":..,
// "fields":{"count":..,"message":..},"target":..}. Old files are never
// deleted. Used by one thread (the files' writer) at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirbex/common/private_files.hpp"

namespace mirbex::app {

// The file name of a day: "2026-12-17.<suffix>".
std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix);

struct LogFileBounds {
  std::size_t rotate_bytes = std::size_t{16} << 20;
  std::size_t day_cap_bytes = std::size_t{128} << 20;
};

class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, std::string suffix, LogFileBounds bounds = {});
  // Writes out a fold still counting and the day's refused lines.
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Opens the file of `day` (days since the Unix epoch), counting what the
  // day's files already hold.
  std::expected<void, common::PrivateFileError> open_for(std::int64_t day);
  // Whole JSON lines of `day`, each with its line feed. A day that cannot be
  // opened loses its lines; the next day may open.
  void write(std::int64_t day, std::string_view lines);
  // Nothing more comes for now: a fold still counting is written.
  void idle();

  // The room kept below the day's cap for the notes of the cap.
  static constexpr std::size_t kNoteRoom = 1024;

 private:
  void take_line(std::string_view line);
  bool emit(std::string_view line);
  void end_fold();
  void end_day();
  void rotate();
  void write_raw(std::string_view text);
  std::filesystem::path part_path(std::size_t part) const;

  std::filesystem::path dir_;
  std::string suffix_;
  LogFileBounds bounds_;
  common::UniqueFd fd_;
  std::int64_t day_ = 0;
  std::filesystem::path path_;  // the open day's file
  std::size_t file_bytes_ = 0;  // in the open file
  std::size_t day_bytes_ = 0;   // in all the files of the open day
  std::size_t parts_ = 0;       // "<name>.1" to "<name>.<parts_>" exist
  bool rotate_failed_ = false;  // the open file could not be moved aside
  bool capped_ = false;         // the day's cap is reached
  std::uint64_t refused_ = 0;   // lines of the day not written since
  std::string refused_time_;    // the time stamp of the last of them
  std::string last_;            // the last line written, for folding
  std::string repeat_time_;     // the time stamp of its last repeat
  std::uint64_t repeats_ = 0;   // its repeats not written
};

}  // namespace mirbex::app
