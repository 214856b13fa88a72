#pragma once
// The one-line failure report of the process, shared by start-up failures
// (BootstrapError) and failed subcommands (CliBoundaryError):
//
//   CODE key=value key=value: message
//
// Every character of a value outside "!".."~", and every ":", becomes "_", so
// the first ": " of a line always ends its head.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bootstrap/bootstrap_error.hpp"

namespace mirbex::app {

using ReportFields = std::vector<std::pair<std::string, std::string>>;

struct ProcessReport {
  std::string code;
  std::string message;
  ReportFields fields;
  int exit_code = 1;

  std::string stderr_line() const;
};

// The failure codes of the auxiliary subcommands, in their fixed order. Each
// has its text (the head of the report line, and the "code" of a failed
// forwarded tool call) and an exit status by class: 1 a failure inside the
// subcommand, 2 input the caller got wrong, 3 a local peer out of reach.
enum class CliBoundaryCode {
  CliRuntimeInitFailed,
  CliDoctorDatabaseFailed,
  CliDoctorRegistryHydrateFailed,
  CliPrepareManagedResourcesFailed,
  McpEnvMissing,
  McpEnvInvalidPort,
  McpStdinTty,
  McpStdinReadFailed,
  McpStdinFrameInvalid,
  McpStdinJsonInvalid,
  McpFrameTooLarge,
  McpJsonSerializeFailed,
  McpTcpConnectFailed,
  McpTcpWriteFailed,
  McpTcpReadFailed,
  McpStdoutWriteFailed,
  McpStdioServeFailed,
  McpSessionEndedWithError,
  McpTaskJoinPanic,
  McpHttpConnectOrTimeout,
  McpHttpResponseReadFailed,
  McpHttpStatusError,
  McpToolRemoteError,
  McpToolResponseUnexpected,
};

// "MCP_ENV_MISSING" for McpEnvMissing, and so on.
std::string_view cli_code_text(CliBoundaryCode code);
int cli_exit_status(CliBoundaryCode code);

// The failure of an auxiliary subcommand: a fixed code, message and
// subcommand name, and detail fields in the order they were added (a key
// added twice is printed twice). It keeps no underlying error.
struct CliBoundaryError {
  CliBoundaryCode code;
  std::string subcommand;
  std::string message;
  ReportFields fields;

  CliBoundaryError(CliBoundaryCode c, std::string s, std::string m)
      : code(c), subcommand(std::move(s)), message(std::move(m)) {}
  CliBoundaryError&& with_field(std::string key, std::string value) &&;
  CliBoundaryError& with_field(std::string key, std::string value) &;
  int exit_code() const { return cli_exit_status(code); }
  // CODE subcommand=NAME fields...: message
  std::string stderr_line() const;
};

// Any other failure of the asynchronous main.
struct InternalError {
  std::string message;
};

// The error of the asynchronous main.
struct MainError {
  std::variant<BootstrapError, CliBoundaryError, InternalError> error;

  // Prints the report line on standard error (a start-up failure logs its
  // source first).
  void report() const;
  // report() in its two steps, for a caller that ends the log's writers in
  // between: the failure's line is then the last on standard error, after
  // whatever the writers had to say there (a log file the full disk refused).
  void log_cause() const;
  void write_line() const;
  int exit_code() const;
};

// Writes `line` and a line feed on standard error; a failure is ignored.
void write_stderr_line(std::string_view line);

}  // namespace mirbex::app
