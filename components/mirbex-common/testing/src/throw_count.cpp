#include "mirbex/common/testing/throw_count.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace {

std::atomic<std::uint64_t> thrown{0};

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtime_throw() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

// The C++ runtime's entry of every `throw` expression, counted and passed on.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  thrown.fetch_add(1, std::memory_order_relaxed);
  const CxaThrow next = runtime_throw();
  if (next == nullptr) std::abort();
  next(object, type, destroy);
  std::abort();
}

namespace mirbex::common::testing {

std::uint64_t thrown_count() { return thrown.load(std::memory_order_relaxed); }

}  // namespace mirbex::common::testing
