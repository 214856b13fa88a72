#pragma once
// Fixtures that a script lays out in the build tree once (a real program
// fetched from a registry, for instance), shared by the tests that need them.

#include <filesystem>
#include <optional>

namespace mirbex::common::testing {

// Runs `script` with `dest` as its argument (its output discarded) and gives
// `dest`, or nothing when the script fails (the tests then skip).
std::optional<std::filesystem::path> prepared_fixture(const std::filesystem::path& script,
                                                      const std::filesystem::path& dest);

}  // namespace mirbex::common::testing
