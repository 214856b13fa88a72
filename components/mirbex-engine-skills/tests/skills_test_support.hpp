#pragma once
// Helpers of the skill tests: fixture folders, captured log lines and
// coroutines run to the end.

#include <gtest/gtest.h>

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

namespace mirbex::engine_skills::testing {

// A fresh folder, removed with everything in it at the end of the test.
class SkillTree {
 public:
  const std::filesystem::path& path() const { return dir_.path; }
  std::filesystem::path operator/(const std::string& rel) const { return dir_.path / rel; }

  // Writes `text` to `rel` below the folder (parents created) and gives its path.
  std::filesystem::path write(const std::string& rel, const std::string& text) const {
    const auto file = dir_.path / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::filesystem::path mkdir(const std::string& rel) const {
    std::filesystem::create_directories(dir_.path / rel);
    return dir_.path / rel;
  }

 private:
  common::testing::TempDir dir_{"mirbex-engine-skills"};
};

using common::testing::run_to_end;
using common::testing::ScopedEnv;

// Lines logged by the component (debug and above) while the capture lives.
class SkillsLog : public common::testing::LogCapture {
 public:
  SkillsLog() : common::testing::LogCapture(logger.name(), spdlog::level::debug) {}
};

}  // namespace mirbex::engine_skills::testing
