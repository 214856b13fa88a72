/*
 * Turns a LoggingError into a message for users or a structured form for diagnostics, and gives
 * access to the system error behind it. kind decides which of the fields are read.
 */
#include "mirbex/engine_config/logging.hpp"

#include <fmt/format.h>

namespace mirbex::engine_config {

std::string LoggingError::message() const {
  switch (kind) {
    case Kind::CreateDir:
      return fmt::format("failed to create log directory '{}': {}", path, source.message());
    case Kind::AppenderInit:
      return fmt::format("failed to build log file appender: {}", text);
    case Kind::InvalidFilter:
      return fmt::format("invalid log level filter '{}': {}", text, reason);
  }
  return {};
}

// Only CreateDir has a system error to pass on.
std::optional<std::error_code> LoggingError::cause() const {
  if (kind == Kind::CreateDir) return source;
  return std::nullopt;
}

std::string LoggingError::debug() const {
  switch (kind) {
    case Kind::CreateDir:
      // Doubled braces print as single ones: CreateDir { path: "logs", ... }.
      return fmt::format("CreateDir {{ path: \"{}\", source: {} }}", path, source.message());
    case Kind::AppenderInit:
      return fmt::format("AppenderInit(\"{}\")", text);
    case Kind::InvalidFilter:
      return fmt::format("InvalidFilter {{ filter: \"{}\", reason: \"{}\" }}", text, reason);
  }
  return {};
}

}  // namespace mirbex::engine_config
