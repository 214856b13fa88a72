// Linked into every test program: once its tests have run, the program waits
// for the blocking-pool jobs still running (a job whose test and runtime are
// gone still ends) before it exits, so that none of them meets the program's
// static objects destroyed under it.

#include <gtest/gtest.h>

#include <chrono>

#include "mirbex/common/async/run_blocking.hpp"

namespace {

class SettleBlockingPool final : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(mirbex::common::async::settle_blocking_pool(std::chrono::seconds(30)))
        << "blocking jobs were still running 30 s after the last test";
  }
};

[[maybe_unused]] ::testing::Environment* const kSettle =
    ::testing::AddGlobalTestEnvironment(new SettleBlockingPool);

}  // namespace
