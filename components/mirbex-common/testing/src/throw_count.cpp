#include "mirbex/common/testing/throw_count.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t> unwound{0};

using RaiseException = _Unwind_Reason_Code (*)(_Unwind_Exception*);

RaiseException runtime_raise(const char* name) {
  return reinterpret_cast<RaiseException>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The unwinder's entry of every unwind (a `throw` expression, a `throw;`
// and std::rethrow_exception), counted and passed on to the runtime's own.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  unwound.fetch_add(1, std::memory_order_relaxed);
  static const RaiseException next = runtime_raise("_Unwind_RaiseException");
  if (next == nullptr) std::abort();
  return next(exception);
}

namespace mirbex::common::testing {

std::uint64_t thrown_count() { return unwound.load(std::memory_order_relaxed); }

}  // namespace mirbex::common::testing
