#pragma once
// Process-wide logging of the server: standard output (readable text) and two
// daily files in the log folder, "<UTC date>.mirbex-core.log" for the backend
// and "<UTC date>.mirbex.log" for the engine components, one JSON object per
// line, each written by a thread of its own through a queue of 128,000 lines
// that drops lines when full. Each sink has its own filter (log_filter.hpp).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bootstrap/bootstrap_error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::app {

class DailyLogFile;

// Keeps the writers running. Releasing it writes out what the two files
// still have queued, stops their threads, then the standard output writer.
class LogGuards {
 public:
  LogGuards();
  LogGuards(LogGuards&&) noexcept;
  LogGuards& operator=(LogGuards&&) noexcept;
  ~LogGuards();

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

// The JSON line of an event given as data (with its line feed):
// {"timestamp":..,"level":..,"fields":{..},"target":..}, "fields" holding
// "message" and every field by name, in byte order of the names; texts that
// are not UTF-8 are written with U+FFFD in place of the bad bytes.
void append_json_line(std::string& out, const spdlog::details::log_msg& msg, const common::LogEvent& event);
// The same for a plain event, whose fields are read from its text
// (log_fields).
void append_json_line(std::string& out, const spdlog::details::log_msg& msg);

// The "fields" object of a JSON log line from an event's text, written as
// "message key=value key=value": "message" and each field under its own name
// (integers and booleans as such, the rest as text; a value runs to the next
// " key=").
Json log_fields(std::string_view text);

// The file name of a day: "2026-12-17.<suffix>".
std::string daily_file_name(std::chrono::system_clock::time_point when, std::string_view suffix);

}  // namespace mirbex::app
