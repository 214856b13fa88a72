/*
 * Reruns a test of this same program in a new user and network namespace with only loopback
 * brought up. The marker variable set for the rerun lets the test see that it is already inside.
 */
#include "mirbex/common/testing/private_network.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace mirbex::common::testing {

namespace {
constexpr const char* kMarker = "MIRBEX_PRIVATE_NETWORK_RUN";
}

bool in_private_network() { return std::getenv(kMarker) != nullptr; }

bool private_network_available() {
  // Tried once per process, then remembered.
  static const bool available = std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

int rerun_in_private_network(const std::string& test_name) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command =
      std::string(kMarker) +
      "=1 unshare -rn sh -c 'ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"' '" + self.string() +
      "' '" + test_name + "'";
  const int status = std::system(command.c_str());
  // A rerun ended by a signal counts as failed, with 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace mirbex::common::testing
