/*
 * Binds the tests' private-network helpers to the common library and names the running test as
 * "Suite.Name" for its second run.
 */
#include "market_host.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/private_network.hpp"

namespace market_testing {

bool in_private_network() { return mirbex::common::testing::in_private_network(); }

bool private_network_available() { return mirbex::common::testing::private_network_available(); }

// Must be called from inside a running test: elsewhere current_test_info() is null.
int rerun_in_private_network() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return mirbex::common::testing::rerun_in_private_network(std::string(info->test_suite_name()) + "." +
                                                           info->name());
}

}  // namespace market_testing
