#include "bootstrap/process_report.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "mirbex/common/text.hpp"

namespace mirbex::app {

namespace {

void append_report_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const char ch = value[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // One "_" per character, however many bytes it has.
      out.push_back('_');
      i += common::text::decode_utf8(value, i).length;
      continue;
    }
    out.push_back(c < '!' || c > '~' || c == ':' ? '_' : ch);
    ++i;
  }
}

struct CliCodeExit {
  std::string_view code;
  int exit;
};
// The codes not listed here exit with 1.
constexpr std::array<CliCodeExit, 9> kCliExitCodes = {{
    {"MCP_ENV_MISSING", 2},
    {"MCP_ENV_INVALID_PORT", 2},
    {"MCP_STDIN_TTY", 2},
    {"MCP_STDIN_FRAME_INVALID", 2},
    {"MCP_STDIN_JSON_INVALID", 2},
    {"MCP_FRAME_TOO_LARGE", 2},
    {"MCP_TCP_CONNECT_FAILED", 3},
    {"MCP_HTTP_CONNECT_OR_TIMEOUT", 3},
    {"MCP_HTTP_STATUS_ERROR", 3},
}};

}  // namespace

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

int cli_exit_code_of(std::string_view code) {
  for (const auto& entry : kCliExitCodes) {
    if (entry.code == code) return entry.exit;
  }
  return 1;
}

CliBoundaryError&& CliBoundaryError::with_field(std::string key, std::string value) && {
  fields.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

std::string CliBoundaryError::stderr_line() const {
  ProcessReport report{code, message, {}, exit_code()};
  report.fields.reserve(fields.size() + 1);
  report.fields.emplace_back("subcommand", subcommand);
  report.fields.insert(report.fields.end(), fields.begin(), fields.end());
  return report.stderr_line();
}

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void MainError::report() const {
  if (const auto* bootstrap = std::get_if<BootstrapError>(&error)) {
    bootstrap->log_source();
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
  return 1;
}

}  // namespace mirbex::app
