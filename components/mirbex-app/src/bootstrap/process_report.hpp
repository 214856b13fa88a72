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

// The exit status of a subcommand failure code: 2 for bad input, 3 for a
// peer out of reach, 1 for the rest (and for a code not in the table).
int cli_exit_code_of(std::string_view code);

// The failure of an auxiliary subcommand. It keeps no underlying error.
struct CliBoundaryError {
  std::string code;
  std::string subcommand;
  std::string message;
  ReportFields fields;

  CliBoundaryError(std::string c, std::string s, std::string m)
      : code(std::move(c)), subcommand(std::move(s)), message(std::move(m)) {}
  CliBoundaryError&& with_field(std::string key, std::string value) &&;
  int exit_code() const { return cli_exit_code_of(code); }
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
  int exit_code() const;
};

// Writes `line` and a line feed on standard error; a failure is ignored.
void write_stderr_line(std::string_view line);

}  // namespace mirbex::app
