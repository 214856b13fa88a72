#include "mirbex/common/testing/node_fixture.hpp"

#include <cstdlib>
#include <string>

namespace mirbex::common::testing {

std::optional<std::filesystem::path> prepared_fixture(const std::filesystem::path& script,
                                                      const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest.parent_path());
  const std::string command = "'" + script.string() + "' '" + dest.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return dest;
}

}  // namespace mirbex::common::testing
