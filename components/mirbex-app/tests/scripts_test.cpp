// scripts/run.sh as a user runs it from a folder of their own: the relative
// paths given to the server are the caller's, never the checkout's.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace fs = std::filesystem;
using namespace mirbex::app::testing;

TEST(RunScript, RelativePathsAreTheCallers) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-run");
  const fs::path checkout = MIRBEX_SOURCE_DIR;
  // This build, so that nothing but a check that it is up to date runs: the
  // folder is neither configured again nor its server linked again (other
  // tests run that binary meanwhile), whatever test settings it was made
  // with.
  const fs::path build = MIRBEX_BUILD_DIR;
  const auto cache_written = fs::last_write_time(build / "CMakeCache.txt");
  const auto binary_written = fs::last_write_time(MIRBEX_CORE_BINARY);
  Child child({(checkout / "scripts" / "run.sh").string(), "--port", "0", "--data-dir", "run-test-data",
               "--log-dir", "run-test-logs"},
              {std::string("MIRBEX_BUILD_TYPE=") + MIRBEX_BUILD_TYPE, std::string("MIRBEX_BUILD_DIR=") + MIRBEX_BUILD_DIR},
              tmp.path, "/bin/bash");
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING", std::chrono::minutes(5));
  ASSERT_TRUE(ready.has_value()) << child.read_all_stderr();
  EXPECT_TRUE(fs::exists(tmp.path / "run-test-data" / "mirbex-backend.lock"));
  EXPECT_TRUE(mirbex::common::testing::wait_until(
      [&] { return !backend_log_text(tmp.path / "run-test-logs").empty(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(checkout / "run-test-data"));
  EXPECT_FALSE(fs::exists(checkout / "run-test-logs"));
  child.signal(SIGTERM);  // the script became the server
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(fs::last_write_time(build / "CMakeCache.txt"), cache_written);
  EXPECT_EQ(fs::last_write_time(MIRBEX_CORE_BINARY), binary_written);
  // What a run that went astray left in the checkout goes.
  fs::remove_all(checkout / "run-test-data");
  fs::remove_all(checkout / "run-test-logs");
}
