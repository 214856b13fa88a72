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

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

struct StdoutLogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  std::size_t queue_lines = 4096;  // lines waiting to be written before lines are dropped
  std::chrono::milliseconds exit_flush_limit{1000};
};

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
