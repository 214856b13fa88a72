#pragma once
// Counts the exceptions thrown in this process, on every thread: a test
// takes the count before and after a path that must not unwind (a coroutine
// whose waits race, a loop run at every event) and compares.
//
//   const auto before = common::testing::thrown_count();
//   ...                                    // the path
//   EXPECT_EQ(common::testing::thrown_count() - before, 0u);
//
// Linking this in puts a counting __cxa_throw in front of the C++ runtime's
// for the whole test program; what it throws is thrown as before.

#include <cstdint>

namespace mirbex::common::testing {

// Exceptions thrown so far (every `throw`, rethrows by std::rethrow_exception
// not counted).
std::uint64_t thrown_count();

}  // namespace mirbex::common::testing
