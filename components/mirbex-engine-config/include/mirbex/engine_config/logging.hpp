#pragma once
// The [logging] section (read and carried, acted on by nothing) and what the
// server's logging start-up uses to set up the engine's log file.

#include <optional>
#include <string>
#include <system_error>

#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

struct LoggingConfig {
  std::optional<bool> enabled;
  std::optional<std::string> level;
  std::optional<std::string> dir;
  bool operator==(const LoggingConfig&) const = default;
};
MIRBEX_RECORD_DECL(LoggingConfig);

// The engine's log file settings after resolution.
struct ResolvedLogging {
  std::string filter;  // log filter directives
  std::string dir;
  bool enabled = false;
};

struct LoggingError {
  enum class Kind : std::uint8_t { CreateDir, AppenderInit, InvalidFilter };
  Kind kind = Kind::CreateDir;
  std::string path;        // CreateDir: the log folder
  std::error_code source;  // CreateDir: the I/O error
  std::string text;        // AppenderInit: the writer's error; InvalidFilter: the filter
  std::string reason;      // InvalidFilter: the parser's error

  // "failed to create log directory '{path}': {error}",
  // "failed to build log file appender: {text}",
  // "invalid log level filter '{filter}': {reason}".
  std::string message() const;
  // The I/O error of CreateDir; none for the others.
  std::optional<std::error_code> cause() const;
  // The variant's name with its fields.
  std::string debug() const;
};

}  // namespace mirbex::engine_config
