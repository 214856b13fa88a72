// The shared test support: temporary folders, waiting with a deadline, log
// capture.

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mirbex/common/log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace fs = std::filesystem;
using namespace mirbex::common::testing;
using namespace std::chrono_literals;

namespace {

TEST(TempDir, EachIsFreshAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    const TempDir a("mirbex-support");
    const TempDir b("mirbex-support");
    EXPECT_NE(a.path, b.path);
    EXPECT_TRUE(fs::is_directory(a.path));
    EXPECT_TRUE(fs::is_empty(a.path));
    EXPECT_TRUE(a.path.filename().string().starts_with("mirbex-support-")) << a.path;
    fs::create_directories(a.path / "x" / "y");
    std::ofstream(a.path / "x" / "y" / "f.txt") << "data";
    kept = a.path;
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(WaitUntil, SeesAConditionThatAnotherThreadBringsAbout) {
  std::atomic<bool> done{false};
  std::thread worker([&] { done = true; });
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  worker.join();
  int calls = 0;
  EXPECT_FALSE(wait_until(
      [&] {
        ++calls;
        return false;
      },
      20ms));
  EXPECT_GE(calls, 1);
}

TEST(LogCapture, KeepsTheLinesOfOneLoggerWhileItLives) {
  const auto logger = mirbex::common::component_logger("mirbex_common::support_test");
  logger->set_level(spdlog::level::warn);
  const auto sinks_before = logger->sinks().size();
  {
    LogCapture log("mirbex_common::support_test");
    EXPECT_EQ(logger->level(), spdlog::level::info);
    logger->debug("not kept");
    logger->info("first key=1");
    std::thread other([&] { logger->warn("from another thread"); });
    other.join();
    mirbex::common::component_logger("mirbex_common::other")->error("another logger");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info first key=1", "warning from another thread"}));
    EXPECT_EQ(log.text(), "info first key=1\nwarning from another thread\n");
    EXPECT_EQ(log.count("first"), 1);
    EXPECT_EQ(log.count("thread"), 1);
    log.clear();
    EXPECT_EQ(log.text(), "");

    LogCapture inner("mirbex_common::support_test", spdlog::level::debug, "%v");
    logger->debug("both see this");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"both see this"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "the outer capture keeps its own level";
  }
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_EQ(logger->sinks().size(), sinks_before);
}

}  // namespace
