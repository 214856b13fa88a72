#pragma once
// Start-up failures: one value per failure, reported as one line on standard
// error and turned into the process exit code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::app {

enum class BootstrapErrorKind {
  ConfigInvalid,
  RuntimeInitFailed,
  LoggingInitFailed,
  BindFailed,
  DataDirInUse,
  DataInitFailed,
  ServiceInitFailed,
  ServerFailed,
  ShutdownFailed,
};

std::string_view code_of(BootstrapErrorKind kind);
// 2: invalid configuration; 3: a resource held by someone else; 1: the rest.
int exit_code_of(BootstrapErrorKind kind);

struct BootstrapError {
  BootstrapErrorKind kind;
  std::string stage;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> source;  // the underlying error's text, for the log only

  BootstrapError(BootstrapErrorKind k, std::string s, std::string m)
      : kind(k), stage(std::move(s)), message(std::move(m)) {}
  BootstrapError&& with_field(std::string key, std::string value) &&;
  BootstrapError&& with_source(std::string text) &&;

  int exit_code() const { return exit_code_of(kind); }
  // "CODE stage=... key=value...: message"; values with characters outside
  // "!".."~" or ":" have them replaced by "_".
  std::string stderr_line() const;
  // Logs the source (ERROR "bootstrap boundary failure") when there is one.
  void log_source() const;
  // log_source, then the line on standard error.
  void report() const;
};

}  // namespace mirbex::app
