/*
 * Turns an exception caught elsewhere into one error log line, so that it goes no further.
 */
#include "mirbex/common/async/to_the_end.hpp"

#include <exception>

#include "mirbex/common/log.hpp"

namespace mirbex::common::async::detail {

namespace {
const ComponentLogger undo_logger{"mirbex_common::to_the_end"};
}  // namespace

void log_undo_failure(std::exception_ptr failure) {
  try {
    // An exception_ptr shows its type and text only when thrown again; it must not be null, which
    // rethrow_exception does not allow.
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    undo_logger()->error("a take-back of a step cut short failed error={}", e.what());
  } catch (...) {
    undo_logger()->error("a take-back of a step cut short failed error=unknown exception");
  }
}

}  // namespace mirbex::common::async::detail
