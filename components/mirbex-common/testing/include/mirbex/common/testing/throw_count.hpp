#pragma once
// Counts the stack unwinds in this process, on every thread: a test
// takes the count before and after a path that must not unwind (a coroutine
// whose waits race, a loop run at every event) and compares.
//
//   const auto before = common::testing::thrown_count();
//   ...                                    // the path
//   EXPECT_EQ(common::testing::thrown_count() - before, 0u);
//
// Linking this in puts counting entries of the unwinder in front of the
// runtime's for the whole test program; what is thrown is thrown as before.
// An exception that a coroutine's machinery catches and throws on again
// (std::rethrow_exception, as Asio's awaitables and their `||` do) unwinds
// once more and counts once more: it costs as much.

#include <cstdint>

namespace mirbex::common::testing {

// Unwinds started so far: every `throw`, `throw;` and
// std::rethrow_exception.
std::uint64_t thrown_count();

}  // namespace mirbex::common::testing
