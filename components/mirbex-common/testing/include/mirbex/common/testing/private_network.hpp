#pragma once
// A test run again inside a user and network namespace of its own, where
// only the loopback is up: a server of the test may bind any port there,
// and a program the test starts reaches nothing outside the machine.

#include <string>

namespace mirbex::common::testing {

// True inside such a run.
bool in_private_network();
// Whether this machine lets the tests make one (unshare -rn, ip).
bool private_network_available();
// Runs this test program again, limited to the gtest filter `test_name`
// ("Suite.Name"), inside a private network; gives its exit status (0:
// passed).
int rerun_in_private_network(const std::string& test_name);

}  // namespace mirbex::common::testing
