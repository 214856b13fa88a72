#pragma once
// The daily log files. A file is named by its UTC day and suffix
// ("2026-12-17.mirbex-core.log") and holds that day's newest lines; whatever
// a burst writes, a day costs the disk a bounded amount: the day's lines
// keep the bounds of log_bounds.hpp (a repeated line folded into a count, a
// cap a day with a reserve for warnings and errors, counted once it is
// reached; a count of a later run that finds the reserve used folded into
// the count the day's file ends with, that line written again), and a file that reaches `rotate_bytes` is
// moved aside as
// "<name>.1" (then ".2", ...: the numbers in the order written) and the day
// goes on in a fresh file of the day's name; the cap is that of all the
// day's files together, of every suffix that shares it (LogDayShare: the
// server's and the engine's files).
//
// The notes are JSON lines like any other: {"timestamp":..,"level":..,
// "fields":{"count":..,"message":..},"target":..}. Old files are never
// deleted. Used by one thread (the files' writer) at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/log_bounds.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::app {

// The file name of a day: "2026-12-17.<suffix>".
std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix);

struct LogFileBounds {
  std::size_t rotate_bytes = std::size_t{16} << 20;
  std::size_t day_cap_bytes = std::size_t{128} << 20;
};

// The least day cap MIRBEX_LOG_DAY_CAP_BYTES may set.
inline constexpr std::size_t kLeastLogDayCap = std::size_t{64} << 10;
// The bounds of this process: the day's cap from MIRBEX_LOG_DAY_CAP_BYTES
// (a whole number of bytes, at least kLeastLogDayCap; another value is
// named on standard error and the default kept).
LogFileBounds log_file_bounds_from_environment();

// The day's bytes of the daily files of several suffixes in one folder,
// counted together under one cap.
struct LogDayShare {
  std::vector<std::string> suffixes;
  std::int64_t day = std::numeric_limits<std::int64_t>::min();  // counted for
  std::shared_ptr<std::size_t> bytes = std::make_shared<std::size_t>(0);
};

// What the files of `suffix` (the day's file and its moved-aside parts)
// hold for `day`.
std::size_t daily_files_bytes(const std::filesystem::path& dir, std::string_view suffix, std::int64_t day);

class DailyLogFile {
 public:
  DailyLogFile(std::filesystem::path dir, std::string suffix, LogFileBounds bounds = {},
               std::shared_ptr<LogDayShare> share = nullptr);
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
  static constexpr std::size_t kNoteRoom = LogLineBounds::kNoteRoom;

 private:
  // Takes the bounds' lines, which write_pending() writes out.
  void write_out(std::string_view text);
  void write_pending();
  // The open file's last whole line (with its line feed), or empty.
  std::string last_line() const;
  // Takes the last `bytes` written back out of the open file.
  bool unwrite(std::size_t bytes);
  void rotate();
  std::filesystem::path part_path(std::size_t part) const;

  std::filesystem::path dir_;
  std::string suffix_;
  LogFileBounds bounds_;
  std::shared_ptr<LogDayShare> share_;
  LogLineBounds lines_;
  common::UniqueFd fd_;
  std::int64_t day_ = 0;
  std::filesystem::path path_;  // the open day's file
  std::size_t file_bytes_ = 0;  // in the open file
  std::string pending_;         // lines taken, not yet written
  std::size_t parts_ = 0;       // "<name>.1" to "<name>.<parts_>" exist
  bool rotate_failed_ = false;  // the open file could not be moved aside
  bool write_failed_ = false;   // the last write was lost (told on the console)
};

}  // namespace mirbex::app
