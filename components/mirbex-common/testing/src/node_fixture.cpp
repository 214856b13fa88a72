/*
 * Accepts a Node.js folder only if it holds the regular file .installed, and words the message for
 * its absence; a look that fails counts as not installed.
 */
#include "mirbex/common/testing/node_fixture.hpp"

#include <system_error>

namespace mirbex::common::testing {

std::optional<std::filesystem::path> installed_node_fixture(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / ".installed", ec)) return std::nullopt;
  return dir;
}

std::string node_fixture_missing(const std::filesystem::path& dir) {
  return "no real Node.js 24 in " + dir.string() +
         ": set-up could not install it (scripts/install_node_fixture.sh, run by scripts/test.sh)";
}

}  // namespace mirbex::common::testing
