#pragma once
// Logging: one spdlog logger per component name, so that sinks can filter by
// component, and a standard output that never holds up the process.
//
// Each component declares its logger once, in one line of its src/log.hpp:
//
//   inline const common::ComponentLogger logger{"mirbex_core"};
//
// and logs with `logger()->info("Server listening on {}", address);`. The
// spdlog logger behind it is made on first use with the default logger's
// sinks and level, registered under its name, and kept.
//
// An event whose fields are data rather than text goes through log_event():
//
//   common::log_event(*logger(), spdlog::level::info, "response",
//                     {{"path", path}, {"status", status}});
//
// Sinks that take events as data (StructuredSink: standard output, the JSON
// log files) format the fields straight from them; other sinks receive the
// text `logger()->info("response path={} status={}", ...)` would give, with
// control characters in text values escaped (append_event_text).
//
// The server process installs its standard output with start_stdout_log()
// before anything logs: the thread that logs only formats the line and queues
// it; one writer thread writes the queue out. When the reader of standard
// output stops reading, the queue fills and further lines are dropped and
// counted (never waited for), and once the output moves again a line tells
// how many were dropped. Dropping the returned guard writes out what is still
// queued, waiting at most a bounded time, so that a stuck output cannot hold
// up the end of the process either.

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/line_writer.hpp"

namespace mirbex::common {

class ComponentLogger {
 public:
  constexpr explicit ComponentLogger(const char* name) : name_(name) {}
  ComponentLogger(const ComponentLogger&) = delete;
  ComponentLogger& operator=(const ComponentLogger&) = delete;

  const std::shared_ptr<spdlog::logger>& operator()() const;
  const char* name() const { return name_; }

 private:
  const char* name_;
  mutable std::once_flag made_;
  mutable std::shared_ptr<spdlog::logger> logger_;
};

// The registered logger of that name, made from the default logger when
// there is none yet.
std::shared_ptr<spdlog::logger> component_logger(const std::string& name);

// A field of a structured event: its name and a text, an integer or a
// boolean. Names and texts are borrowed for the call that logs the event.
struct LogField {
  enum class Kind : unsigned char { Text, Int, Bool };

  constexpr LogField(std::string_view name, std::string_view value) : key(name), text(value) {}
  constexpr LogField(std::string_view name, const char* value) : key(name), text(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) constexpr LogField(std::string_view name, T value)
      : key(name), kind(Kind::Int), number(static_cast<std::int64_t>(value)) {}
  constexpr LogField(std::string_view name, bool value)
      : key(name), kind(Kind::Bool), number(value ? 1 : 0) {}

  std::string_view key;
  Kind kind = Kind::Text;
  std::string_view text;    // Kind::Text
  std::int64_t number = 0;  // Kind::Int; Kind::Bool: 1 or 0
};

// An event's message and fields, in the order the caller gave them.
struct LogEvent {
  std::string_view message;
  std::span<const LogField> fields;
};

// A sink that takes events as data. Its log() still receives the events of
// plain logging calls, whose payload is the whole text.
class StructuredSink : public spdlog::sinks::sink {
 public:
  // `msg` carries the level, the logger name and the time; its payload is
  // the message alone.
  virtual void log_event(const spdlog::details::log_msg& msg, const LogEvent& event) = 0;
};

// Hands an event to `sink`: as data to a StructuredSink, as the event's text
// (append_event_text) to any other.
void sink_event(spdlog::sinks::sink& sink, const spdlog::details::log_msg& msg, const LogEvent& event);

namespace detail {
void log_event_unchecked(spdlog::logger& logger, spdlog::level::level_enum level, const LogEvent& event);
}

// Logs an event with fields through each sink of `logger` that takes
// `level`; below the logger's level it costs the level check alone. Never
// throws: an event that cannot be written is lost.
inline void log_event(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                      std::initializer_list<LogField> fields) {
  if (logger.should_log(level)) {
    detail::log_event_unchecked(logger, level, LogEvent{message, std::span(fields.begin(), fields.size())});
  }
}

// The event as one text: the message, then " key=value" per field. Control
// characters in the message and in text values are escaped ("\n", "\r",
// "\t", "\x1b"), so a value can neither end the line nor drive a terminal;
// each is bounded as bounded_log_value says.
void append_event_text(std::string& out, const LogEvent& event);

// Every log line holds its message and each text value at most this long.
inline constexpr std::size_t kLogValueBytes = 4096;
// `text` as a log line holds it: whole when it is at most kLogValueBytes
// long; else its start, never cut inside a character, then "… (<size>
// bytes)" with its whole size, at most kLogValueBytes bytes in all (so a
// value cut once is never cut again). The cut text is built in `storage`.
std::string_view bounded_log_value(std::string_view text, std::string& storage);

// The message and fields of a plain event's text, "message key=value
// key=value", borrowed from it into `fields` (emptied first): a field
// starts at " key=" (the key an identifier) and its value runs to the next
// one. With `typed`, values that read as integers or booleans are such.
std::string_view parse_log_text(std::string_view text, std::vector<LogField>& fields, bool typed = true);

// An emptied buffer of the calling thread for formatting one line in a
// sink, so that lines cost no allocation; its room is kept unless a long line
// made it large. One sink at a time: a sink queues (copies) its line before
// it returns.
std::string& log_line_buffer();

// "2026-12-17T06:54:17.123456Z": the UTC time to the microsecond. The text
// up to the second is made once per second and thread.
void append_log_time(std::string& out, spdlog::log_clock::time_point when);

struct StdoutLogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  std::size_t queue_lines = 4096;  // lines waiting to be written before lines are dropped
  std::chrono::milliseconds exit_flush_limit{1000};
  // What takes the lines instead of standard output itself (the process's
  // bounds on its output): log lines come with the tag 0, the lines of
  // write_stdout_line with kStdoutLineTag. `idle` as LineWriter's.
  LineWriter::Output output;
  LineWriter::Idle idle;
};

// The tag of a line written by write_stdout_line (see StdoutLogOptions).
inline constexpr std::int64_t kStdoutLineTag = 1;

// Keeps the standard output writer running; see the header comment.
class StdoutLogGuard {
 public:
  StdoutLogGuard() = default;
  StdoutLogGuard(StdoutLogGuard&&) noexcept;
  StdoutLogGuard& operator=(StdoutLogGuard&&) noexcept;
  // Writes out what is queued (at most the exit flush limit), then stops the
  // writer; a writer stuck in a write is left behind.
  ~StdoutLogGuard();

  // Waits at most `limit` for every line queued so far to be written; false
  // when the output did not take them in time.
  bool flush_within(std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit StdoutLogGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend StdoutLogGuard start_stdout_log(const StdoutLogOptions& options);
  std::shared_ptr<State> state_;
};

// Makes the process's default logger write to standard output through the
// writer thread. Call once, before any component logger is made.
StdoutLogGuard start_stdout_log(const StdoutLogOptions& options = {});

// Writes `line` and a line feed on standard output, after the log lines
// queued before it; it is never dropped for a full queue. Without a started
// standard output log it is written and flushed at once.
void write_stdout_line(std::string_view line);

}  // namespace mirbex::common
