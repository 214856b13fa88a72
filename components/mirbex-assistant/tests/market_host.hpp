#pragma once
// The marketplace's stand-in host (mirbex/assistant/testing/market_host.hpp)
// for GoogleTest tests: a test that needs it runs itself again in a private
// network, and its verdict is that run's.

#include "mirbex/assistant/testing/market_host.hpp"

namespace market_testing {

// True inside the private run of a test: a user and network namespace of
// its own with the loopback up, where 127.0.0.1:443 is free for the host.
// Outside one the port is never bound (it may be the machine's).
bool in_private_network();
// Whether this machine lets an unprivileged user make such a run.
bool private_network_available();
// Runs the current test again in a private run; its exit status (0: passed).
int rerun_in_private_network();

// Every test that needs the stand-in host starts with this.
#define MARKET_HOST_TEST()                                                               \
  if (!::market_testing::in_private_network()) {                                         \
    if (!::market_testing::private_network_available())                                  \
      GTEST_SKIP() << "needs a user and network namespace of its own (unshare -rn, ip)"; \
    ASSERT_EQ(::market_testing::rerun_in_private_network(), 0) << "the private run";     \
    return;                                                                              \
  }

}  // namespace market_testing
