// Linked into every test program: once its tests have run, the program waits
// for the blocking-pool jobs still running (a job whose test and runtime are
// gone still ends), removes the temporary folders of static values, then
// ends with its result without running the static destructors. Threads of the code under test that outlive
// their tests (pool threads, the thread that started a child that still runs) would otherwise meet the
// program's static objects destroyed under them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

class SettleBlockingPool final : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(mirbex::common::async::settle_blocking_pool(std::chrono::seconds(60)))
        << "blocking jobs were still running 30 s after the last test";
  }
};

// Called after the summary of the last run is printed.
class EndWithTheResult final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest& unit_test) override {
    mirbex::common::testing::remove_remaining_temp_dirs();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(unit_test.Passed() ? 0 : 1);
  }
};

[[maybe_unused]] ::testing::Environment* const kSettle =
    ::testing::AddGlobalTestEnvironment(new SettleBlockingPool);

[[maybe_unused]] const bool kEndWithTheResult = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithTheResult);
  return true;
}();

}  // namespace
