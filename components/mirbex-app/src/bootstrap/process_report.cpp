/*
 * Turns a failure into one line on standard error and a process exit status. A MainError holds one
 * of three error kinds and picks the line and status by the kind it finds. A CliBoundaryError
 * looks up its code's text and status in a constant table, then builds a ProcessReport, which does
 * the formatting. The finished line goes out through write(2) directly, so printing it does not
 * depend on the logger.
 */
#include "bootstrap/process_report.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "mirbex/common/text.hpp"

namespace mirbex::app {

namespace {

// Appends the value with each unsuitable character replaced: "a b:c" becomes "a_b_c", and a
// two-byte "é" becomes a single "_".
void append_report_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const char ch = value[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // One "_" per character, however many bytes it has.
      out.push_back('_');
      // The decoded length moves the index past the whole character, so its later bytes add no
      // further "_".
      i += common::text::decode_utf8(value, i).length;
      continue;
    }
    out.push_back(c < '!' || c > '~' || c == ':' ? '_' : ch);
    ++i;
  }
}

struct CliCodeEntry {
  CliBoundaryCode code;
  std::string_view text;
  int exit;
};
using enum CliBoundaryCode;
// In the order of the enumeration.
constexpr std::array<CliCodeEntry, 24> kCliCodes = {{
    {CliRuntimeInitFailed, "CLI_RUNTIME_INIT_FAILED", 1},
    {CliDoctorDatabaseFailed, "CLI_DOCTOR_DATABASE_FAILED", 1},
    {CliDoctorRegistryHydrateFailed, "CLI_DOCTOR_REGISTRY_HYDRATE_FAILED", 1},
    {CliPrepareManagedResourcesFailed, "CLI_PREPARE_MANAGED_RESOURCES_FAILED", 1},
    {McpEnvMissing, "MCP_ENV_MISSING", 2},
    {McpEnvInvalidPort, "MCP_ENV_INVALID_PORT", 2},
    {McpStdinTty, "MCP_STDIN_TTY", 2},
    {McpStdinReadFailed, "MCP_STDIN_READ_FAILED", 1},
    {McpStdinFrameInvalid, "MCP_STDIN_FRAME_INVALID", 2},
    {McpStdinJsonInvalid, "MCP_STDIN_JSON_INVALID", 2},
    {McpFrameTooLarge, "MCP_FRAME_TOO_LARGE", 2},
    {McpJsonSerializeFailed, "MCP_JSON_SERIALIZE_FAILED", 1},
    {McpTcpConnectFailed, "MCP_TCP_CONNECT_FAILED", 3},
    {McpTcpWriteFailed, "MCP_TCP_WRITE_FAILED", 1},
    {McpTcpReadFailed, "MCP_TCP_READ_FAILED", 1},
    {McpStdoutWriteFailed, "MCP_STDOUT_WRITE_FAILED", 1},
    {McpStdioServeFailed, "MCP_STDIO_SERVE_FAILED", 1},
    {McpSessionEndedWithError, "MCP_SESSION_ENDED_WITH_ERROR", 1},
    {McpTaskJoinPanic, "MCP_TASK_JOIN_PANIC", 1},
    {McpHttpConnectOrTimeout, "MCP_HTTP_CONNECT_OR_TIMEOUT", 3},
    {McpHttpResponseReadFailed, "MCP_HTTP_RESPONSE_READ_FAILED", 1},
    {McpHttpStatusError, "MCP_HTTP_STATUS_ERROR", 3},
    {McpToolRemoteError, "MCP_TOOL_REMOTE_ERROR", 1},
    {McpToolResponseUnexpected, "MCP_TOOL_RESPONSE_UNEXPECTED", 1},
}};

// Lookup uses the enumerator's number as the row index, so row i must hold the enumerator of value
// i. Two swapped rows, or a row left out (its zeroed code is 0), stop the build.
constexpr bool codes_in_order() {
  for (std::size_t i = 0; i < kCliCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCliCodes[i].code) != i) return false;
  }
  return true;
}
static_assert(codes_in_order());

// at() throws std::out_of_range for a value beyond the table.
const CliCodeEntry& cli_code_entry(CliBoundaryCode code) {
  return kCliCodes.at(static_cast<std::size_t>(code));
}

}  // namespace

// Only values are rewritten; code, keys and message go in as they stand. Code "X" with a="b c" and
// message "m" gives "X a=b_c: m".
std::string ProcessReport::stderr_line() const {
  std::string line = code;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    append_report_value(line, value);
  }
  line += ": ";
  line += message;
  return line;
}

std::string_view cli_code_text(CliBoundaryCode code) { return cli_code_entry(code).text; }

int cli_exit_status(CliBoundaryCode code) { return cli_code_entry(code).exit; }

// Returns a reference to this same object, so calls chain on a temporary; the result must be used
// or moved from before the full expression ends.
CliBoundaryError&& CliBoundaryError::with_field(std::string key, std::string value) && {
  fields.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

CliBoundaryError& CliBoundaryError::with_field(std::string key, std::string value) & {
  fields.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string CliBoundaryError::stderr_line() const {
  ProcessReport report{std::string(cli_code_text(code)), message, {}, exit_code()};
  report.fields.reserve(fields.size() + 1);
  // The subcommand goes in as an ordinary field, ahead of the others, so its value is rewritten
  // like theirs.
  report.fields.emplace_back("subcommand", subcommand);
  report.fields.insert(report.fields.end(), fields.begin(), fields.end());
  return report.stderr_line();
}

void write_stderr_line(std::string_view line) {
  // Line and line feed share one buffer, so they normally leave in one write; after a short write
  // the loop resumes at the first unwritten byte.
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    // A signal that interrupts the write before any byte went out only causes a retry.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void MainError::report() const {
  log_cause();
  write_line();
}

// Does nothing for the other two kinds, which carry no source.
void MainError::log_cause() const {
  if (const auto* bootstrap = std::get_if<BootstrapError>(&error)) bootstrap->log_source();
}

void MainError::write_line() const {
  if (const auto* bootstrap = std::get_if<BootstrapError>(&error)) {
    write_stderr_line(bootstrap->stderr_line());
  } else if (const auto* cli = std::get_if<CliBoundaryError>(&error)) {
    write_stderr_line(cli->stderr_line());
  } else {
    write_stderr_line("CLI_INTERNAL_ERROR: " + std::get<InternalError>(error).message);
  }
}

int MainError::exit_code() const {
  if (const auto* bootstrap = std::get_if<BootstrapError>(&error)) return bootstrap->exit_code();
  if (const auto* cli = std::get_if<CliBoundaryError>(&error)) return cli->exit_code();
  // InternalError has no status of its own.
  return 1;
}

}  // namespace mirbex::app
