/*
 * Marks where a thread is running remote-call code and reports exceptions accordingly. While a
 * Region is open, caught() and the terminate handler log the place of an exception and leave its
 * message out; outside one, caught() logs the message as well. raise throws a Panic that carries
 * its own place, which is preferred to the guard's.
 */
#include "mirbex/tunnel/rpc/panics.hpp"

#include <atomic>
#include <limits>

#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc::panics {

namespace {

thread_local std::uint32_t t_depth = 0;
std::atomic<std::terminate_handler> g_previous{nullptr};

void log_place(const char* file, std::uint_least32_t line) {
  common::log_event(*panic_logger(), spdlog::level::err, "a remote call panicked",
                    {{"file", file}, {"line", static_cast<std::int64_t>(line)}});
}

// The place of the exception being handled, or `fallback`.
std::source_location place_of_current(std::source_location fallback) {
  // The current exception is thrown again to learn its type; one that is not a Panic carries no
  // place, so the fallback is used.
  try {
    const std::exception_ptr current = std::current_exception();
    if (current) std::rethrow_exception(current);
  } catch (const Panic& p) {
    return p.where();
  } catch (...) {
  }
  return fallback;
}

void on_terminate() {
  if (t_depth > 0) {
    const auto where = place_of_current(std::source_location::current());
    log_place(where.file_name(), where.line());
  }
  if (auto previous = g_previous.load()) previous();
  std::abort();
}

}  // namespace

std::uint32_t depth() { return t_depth; }

Region::Region() {
  if (t_depth < std::numeric_limits<std::uint32_t>::max()) ++t_depth;
}

Region::~Region() {
  if (t_depth > 0) --t_depth;
}

void raise(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void caught(std::source_location guard) {
  const auto where = place_of_current(guard);
  if (t_depth > 0) {
    log_place(where.file_name(), where.line());
    return;
  }
  // Not a remote call's: the ordinary report, message included.
  std::string message = "an exception was caught";
  try {
    const std::exception_ptr current = std::current_exception();
    if (current) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  rpc_logger()->error("{} ({}:{})", message, where.file_name(), where.line());
}

// A second call gets on_terminate back as the previous handler and must not store it, or
// on_terminate would call itself without end.
void quiet_remote_panics() {
  std::terminate_handler previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_previous.store(previous);
}

}  // namespace mirbex::tunnel::rpc::panics
