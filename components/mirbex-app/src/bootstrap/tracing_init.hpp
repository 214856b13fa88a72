#pragma once
// Process-wide logging of the server: standard output (readable text) and two
// daily files in the log folder, "<UTC date>.mirbex-core.log" for the backend
// and "<UTC date>.mirbex.log" for the engine components, one JSON object per
// line, written by a thread of their own through a queue of 128,000 lines
// each that drops lines when full, and bounded as log_files.hpp says (a
// repeated line folded into a count, a file moved aside at a size, a cap a
// day). Each sink has its own filter (log_filter.hpp).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bootstrap/bootstrap_error.hpp"
#include "bootstrap/log_files.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/line_writer.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::app {

// Keeps the writers running. Releasing it writes out what the two files
// still have queued, stops their threads, then the standard output writer.
class LogGuards {
 public:
  LogGuards();
  LogGuards(LogGuards&&) noexcept;
  LogGuards& operator=(LogGuards&&) noexcept;
  ~LogGuards();
  // Writes out every queued line and ends the writers, as the destructor
  // does; lines logged after it are dropped.
  void close();

  struct State;

 private:
  friend std::expected<LogGuards, BootstrapError> init_tracing(const std::filesystem::path&,
                                                               const std::optional<std::string>&);
  std::unique_ptr<State> state_;
};

// Creates the log folder, opens the sinks and installs them as the process's
// logging. Once per process.
std::expected<LogGuards, BootstrapError> init_tracing(const std::filesystem::path& log_dir,
                                                      const std::optional<std::string>& log_level);

// From now on each line of the daily files is written as it comes, without
// waiting for the lines that follow it (the stop: stop_bound.hpp). Safe in
// a signal handler.
void log_lines_at_once() noexcept;

// The JSON line of an event given as data (with its line feed):
// {"timestamp":..,"level":..,"fields":{..},"target":..}, "fields" holding
// "message" and every field by name, in byte order of the names; texts that
// are not UTF-8 are written with U+FFFD in place of the bad bytes. With a
// `sink`, the reuse of the event being logged (common::log_line_reuse_now)
// keeps what follows the time stamp under that sink, and a repeat takes it
// from there.
void append_json_line(std::string& out, const spdlog::details::log_msg& msg, const common::LogEvent& event,
                      const void* sink = nullptr);
// The same for a plain event, whose fields are read from its text
// (log_fields).
void append_json_line(std::string& out, const spdlog::details::log_msg& msg);

// The "fields" object of a JSON log line from an event's text, written as
// "message key=value key=value": "message" and each field under its own name
// (integers and booleans as such, the rest as text; a value runs to the next
// " key=").
Json log_fields(std::string_view text);

// The daily files share one writer thread (an idle server keeps its thread
// count low); a line's tag is its UTC day times two plus the file's index.
enum class LogFileIndex : std::int64_t { Backend = 0, Engine = 1 };
std::int64_t log_line_tag(std::int64_t day, LogFileIndex file);
// The writer of the two files: lines pushed with their tag go to their file.
std::shared_ptr<common::LineWriter> log_files_writer(std::shared_ptr<DailyLogFile> backend,
                                                     std::shared_ptr<DailyLogFile> engine);

}  // namespace mirbex::app
