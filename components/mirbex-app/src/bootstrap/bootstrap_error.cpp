/*
 * Turns a start-up failure into its stable code, its exit code and its report. The two with_
 * methods fill in a temporary error as it is built; report then logs the underlying cause, if any,
 * and writes the line for standard error.
 */
#include "bootstrap/bootstrap_error.hpp"

#include "bootstrap/process_report.hpp"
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
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks its code.
  return "BOOTSTRAP_SERVER_FAILED";
}

int exit_code_of(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::ConfigInvalid:
      return 2;
    case BootstrapErrorKind::BindFailed:
    case BootstrapErrorKind::DataDirInUse:
      return 3;
    // A new kind lands here and exits with 1 unless it is given a case.
    default:
      return 1;
  }
}

// Returns a reference to the same temporary, so a chain must be moved into a value or thrown
// within its own expression. Repeated keys are all kept, in call order.
BootstrapError&& BootstrapError::with_field(std::string key, std::string value) && {
  fields.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

BootstrapError&& BootstrapError::with_source(std::string text) && {
  source = std::move(text);
  return std::move(*this);
}

std::string BootstrapError::stderr_line() const {
  ProcessReport report{std::string(code_of(kind)), message, {}, exit_code()};
  report.fields.reserve(fields.size() + 1);
  // The stage always leads, ahead of the added fields: two fields make three entries.
  report.fields.emplace_back("stage", stage);
  report.fields.insert(report.fields.end(), fields.begin(), fields.end());
  return report.stderr_line();
}

void BootstrapError::log_source() const {
  if (!source || kind == BootstrapErrorKind::LoggingInitFailed) return;
  bootstrap_error_logger()->error("bootstrap boundary failure code={} stage={} error={}", code_of(kind),
                                  stage, *source);
}

void BootstrapError::report() const {
  log_source();
  write_stderr_line(stderr_line());
}

}  // namespace mirbex::app
