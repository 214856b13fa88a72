#pragma once
// The real Node.js 24 for Linux that the tests of the managed runtime and of
// what runs on it use: set-up lays it out from the npm registry before the
// tests run (scripts/install_node_fixture.sh, run by scripts/test.sh), so
// no test fetches it. Under CI a set-up that cannot fetch it fails the run;
// elsewhere the tests that need it skip, naming why.

#include <filesystem>
#include <optional>
#include <string>

namespace mirbex::common::testing {

// `dir` (<dir>/node/node-v24.11.0-linux-x64) when set-up laid the fixture
// out whole there, else none.
std::optional<std::filesystem::path> installed_node_fixture(const std::filesystem::path& dir);

// Why a test that needs the fixture in `dir` skips when it is not there.
std::string node_fixture_missing(const std::filesystem::path& dir);

}  // namespace mirbex::common::testing
