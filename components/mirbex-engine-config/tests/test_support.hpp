#pragma once
// Helpers of the engine configuration tests: the common test support under
// the names these tests use, environment variables set for one test, and
// coroutines run to the end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "log.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::engine_config::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  const std::filesystem::path& path() const { return dir_.path; }
  std::string str() const { return dir_.path.string(); }

  // Writes `text` to `name` below the folder (parents created) and gives its path.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = dir_.path / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  common::testing::TempDir dir_{"mirbex-engine-config"};
};

using ScopedEnv = common::testing::ScopedEnv;

// Lines logged by the component (debug and above) while the capture lives.
class LogCapture : public common::testing::LogCapture {
 public:
  LogCapture() : common::testing::LogCapture(logger.name(), spdlog::level::debug) {}
};

// Runs one coroutine on a fresh io_context and gives its result.
template <class T>
T run(boost::asio::awaitable<T> work) {
  return common::testing::run_to_end(std::move(work));
}

}  // namespace mirbex::engine_config::testing
