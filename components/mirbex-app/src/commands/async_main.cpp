#include "commands/async_main.hpp"

#include <memory>
#include <optional>

#include "commands/subcommands.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/runtime.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

asio::awaitable<std::expected<int, MainError>> async_main(ServerInputs inputs, LogGuards& log_guards) {
  if (inputs.cli.command) co_return co_await run_subcommand(std::move(inputs.cli));
  auto served = co_await run_server(std::move(inputs), log_guards);
  if (!served) co_return std::unexpected(MainError{std::move(served.error())});
  co_return *served;
}

namespace {

// How long the process waits at its end for blocking jobs still running.
constexpr std::chrono::milliseconds kBlockingJobsAtExitLimit{5000};

asio::awaitable<void> run_to_end(ServerInputs inputs, LogGuards* log_guards,
                                 std::expected<int, MainError>* result) {
  *result = co_await async_main(std::move(inputs), *log_guards);
}

}  // namespace

int run_process(ServerInputs inputs) {
  const std::optional<std::string> subcommand =
      inputs.cli.command ? std::optional<std::string>(subcommand_name(*inputs.cli.command)) : std::nullopt;
  std::expected<int, MainError> result = 0;
  // The server's logging outlives the runtime: a start-up failure's report
  // (its cause and chain) goes to standard output and the daily file before
  // the writers are stopped.
  LogGuards log_guards;
  {
    std::unique_ptr<common::async::Runtime> runtime;
    try {
      // The main thread is one of the runtime's threads (see runtime.hpp).
      runtime = std::make_unique<common::async::Runtime>(common::async::Runtime::shared_thread_count() - 1);
    } catch (const std::exception& e) {
      if (subcommand) {
        result = std::unexpected(MainError{CliBoundaryError(
            CliBoundaryCode::CliRuntimeInitFailed, *subcommand, "failed to initialize async runtime")});
      } else {
        result =
            std::unexpected(MainError{BootstrapError(BootstrapErrorKind::RuntimeInitFailed, "process.runtime",
                                                     "failed to initialize async runtime")
                                          .with_source(e.what())});
      }
    }
    if (runtime) {
      try {
        runtime->run_main(run_to_end(std::move(inputs), &log_guards, &result));
      } catch (const std::exception& e) {
        result = std::unexpected(MainError{InternalError{e.what()}});
      }
    }
  }
  // Blocking jobs whose callers went with the runtime still end: the process
  // ends after them, not under them (a job still running at exit meets the
  // program's static objects destroyed).
  if (!common::async::settle_blocking_pool(kBlockingJobsAtExitLimit)) {
    common::log_event(*logger(), spdlog::level::warn, "Blocking jobs still running at exit",
                      {{"waited_ms", static_cast<std::int64_t>(kBlockingJobsAtExitLimit.count())}});
  }
  // The runtime is shut down before a failure is reported; its cause goes
  // to the log, whose writers then end, so that the failure's line comes
  // last on standard error (after a full disk's word on a log file).
  if (!result) {
    result.error().log_cause();
    log_guards.close();
    result.error().write_line();
    return result.error().exit_code();
  }
  return *result;
}

}  // namespace mirbex::app
