#include "bootstrap/bootstrap_error.hpp"

#include <cstdio>

#include "log.hpp"

namespace mirbex::app {

std::string_view code_of(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::ConfigInvalid:
      return "BOOTSTRAP_CONFIG_INVALID";
    case BootstrapErrorKind::RuntimeInitFailed:
      return "BOOTSTRAP_RUNTIME_INIT_FAILED";
    case BootstrapErrorKind::LoggingInitFailed:
      return "BOOTSTRAP_LOGGING_INIT_FAILED";
    case BootstrapErrorKind::BindFailed:
      return "BOOTSTRAP_BIND_FAILED";
    case BootstrapErrorKind::DataDirInUse:
      return "BOOTSTRAP_DATA_DIR_IN_USE";
    case BootstrapErrorKind::DataInitFailed:
      return "BOOTSTRAP_DATA_INIT_FAILED";
    case BootstrapErrorKind::ServiceInitFailed:
      return "BOOTSTRAP_SERVICE_INIT_FAILED";
    case BootstrapErrorKind::ServerFailed:
      return "BOOTSTRAP_SERVER_FAILED";
    case BootstrapErrorKind::ShutdownFailed:
      return "BOOTSTRAP_SHUTDOWN_FAILED";
  }
  return "BOOTSTRAP_SERVER_FAILED";
}

int exit_code_of(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::ConfigInvalid:
      return 2;
    case BootstrapErrorKind::BindFailed:
    case BootstrapErrorKind::DataDirInUse:
      return 3;
    default:
      return 1;
  }
}

BootstrapError&& BootstrapError::with_field(std::string key, std::string value) && {
  fields.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

BootstrapError&& BootstrapError::with_source(std::string text) && {
  source = std::move(text);
  return std::move(*this);
}

namespace {
void append_sanitised(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      // One "_" per character, however many bytes it has.
      if ((c & 0xC0) != 0x80) out.push_back('_');
      continue;
    }
    out.push_back(c < '!' || c > '~' || c == ':' ? '_' : static_cast<char>(c));
  }
}
}  // namespace

std::string BootstrapError::stderr_line() const {
  std::string line(code_of(kind));
  line += " stage=";
  append_sanitised(line, stage);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    append_sanitised(line, value);
  }
  line += ": ";
  line += message;
  return line;
}

void BootstrapError::log_source() const {
  if (!source || kind == BootstrapErrorKind::LoggingInitFailed) return;
  logger()->error("bootstrap boundary failure code={} stage={} error={}", code_of(kind), stage, *source);
}

void BootstrapError::report() const {
  log_source();
  const std::string line = stderr_line() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mirbex::app
