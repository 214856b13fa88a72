#pragma once
// The bounds every log output of the server keeps, whatever a burst writes
// (the daily files, log_files.hpp, and standard output):
//
// - A line that repeats the one before it (all but the time stamp the same)
//   is not written again: the repeats are counted, and one line
//   "(the last line was repeated N times)", with the level and target of the
//   line and the time of the last repeat, follows as soon as another line
//   comes or the output falls idle.
// - A day holds at most `day_cap` bytes, and its last sixteenth is a reserve
//   for what matters most: past the first fifteen sixteenths only warnings
//   and errors are written, past thirty-one thirty-seconds only errors, and
//   at the cap (less the room kept for these notes, 1 KiB) nothing more. Each step
//   is told by one warning as it is passed; the lines left out are counted,
//   and one line at the end of the day (or of the run) says how many, in the
//   room kept below the cap (also by a run that started on a day already
//   past a step; it writes no second warning for the step). Once that room
//   is used, an output that can take back its last line (a daily file)
//   folds a later run's count into the day's count that ends it: the line
//   is written again with both counts together, so every line left out is
//   told, however many runs the day has. Outputs may count their bytes
//   together under one cap (the two daily files).
//
// Used by one thread (the output's writer) at a time.

#include <spdlog/common.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirbex::app {

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view upper_log_level(spdlog::level::level_enum level);

// A line cut into its time stamp and the rest after it (the whole line when
// it has none).
struct LogLineParts {
  std::string_view time;
  std::string_view rest;
};

// How the lines of one output read and how its notes are written.
struct LogLineStyle {
  LogLineParts (*split)(std::string_view line);
  // The line's level (info when it names none).
  spdlog::level::level_enum (*level)(std::string_view line);
  // A note with its line feed: at `time` (now when empty), `level`, with the
  // field `count`, and the target of `about` (the line it tells of; the
  // bounds' own target when empty).
  std::string (*note)(std::string_view time, spdlog::level::level_enum level, std::uint64_t count,
                      std::string_view message, std::string_view about);
  // The count and message of a note of the bounds' own target; none for
  // any other line (and for a style whose notes are not read back).
  std::optional<std::pair<std::uint64_t, std::string>> (*read_note)(std::string_view line) = nullptr;
};

// JSON lines: {"timestamp":"..","level":"WARN",...,"target":".."}.
extern const LogLineStyle kJsonLogLines;
// Standard output's text lines: "<time> <level> <target>: <message>", the
// level possibly coloured.
extern const LogLineStyle kTextLogLines;

// The target of the bounds' own notes.
inline constexpr std::string_view kLogBoundsTarget = "mirbex_core::bootstrap::log_files";

class LogLineBounds {
 public:
  // Receives what is to be written, whole lines.
  using Sink = std::function<void(std::string_view)>;
  // Takes back the last `bytes` written to the output (its last line);
  // false when it cannot.
  using Unwrite = std::function<bool(std::size_t bytes)>;

  // `shared`: where the day's bytes are counted together with those of
  // other outputs under one cap (the two daily files); none: its own.
  // `unwrite`: how the output takes back its last line, for the fold of a
  // day's counts; none: an output that cannot.
  LogLineBounds(const LogLineStyle& style, std::size_t day_cap, Sink sink,
                std::shared_ptr<std::size_t> shared = nullptr, Unwrite unwrite = nullptr);

  // The room kept below the day's cap for the notes of the cap (a
  // sixty-fourth of a small cap).
  static constexpr std::size_t kNoteRoom = 1024;
  std::size_t note_room() const { return std::min(kNoteRoom, cap_ / 64); }

  // A new day, whose outputs hold `bytes` already (a restart on the same
  // day goes on from them); `last_line`, with its line feed, is the line
  // this output's day ends with so far, when it has one.
  void start_day(std::size_t bytes, std::string_view last_line = {});
  // One whole line with its line feed.
  void take(std::string_view line);
  // Nothing more comes for now: a fold still counting is written.
  void idle();
  // The day (or the run) ends: the fold and the count of the lines left out.
  void end_day();

  std::size_t day_bytes() const { return *day_bytes_; }
  std::size_t day_cap() const { return cap_; }
  // Where the lines below warnings, and then warnings, stop.
  std::size_t below_warnings_limit() const { return cap_ - cap_ / 16; }
  std::size_t warnings_limit() const { return cap_ - cap_ / 32; }

 private:
  // What is still written: every level, warnings and errors, errors, none.
  enum class Tier : std::uint8_t { All, Warnings, Errors, Closed };
  Tier tier_for(std::size_t bytes) const;
  std::size_t limit_of(spdlog::level::level_enum level) const;
  bool emit(std::string_view line);
  void raise_to(Tier tier, std::string_view time);
  void end_fold();
  std::string count_note(std::uint64_t count) const;
  std::string count_message(std::uint64_t count) const;
  void write(std::string_view text);

  // The count of lines left out that ends the output's day: its count and
  // the bytes of its line.
  struct DayCount {
    std::uint64_t count = 0;
    std::size_t bytes = 0;
  };

  const LogLineStyle& style_;
  std::size_t cap_;
  Sink sink_;
  Unwrite unwrite_;
  std::shared_ptr<std::size_t> day_bytes_;
  std::optional<DayCount> last_count_;  // the output's last line, when a count
  Tier tier_ = Tier::All;
  std::uint64_t refused_ = 0;          // lines of the day not written since
  std::string refused_time_;           // the time stamp of the last of them
  std::string last_;                   // the last line written, for folding
  std::string repeat_time_;            // the time stamp of its last repeat
  std::uint64_t repeats_ = 0;          // its repeats not written
  bool raised_past_warnings_ = false;  // this run took the day past warnings
};

}  // namespace mirbex::app
