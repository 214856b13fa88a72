/*
 * Lets a test lay out files below one directory, run a tool on them and compare its answer.
 * ToolDir turns relative names into paths for the tool's input; call_tool drives the tool's
 * coroutine to its end through run_tool_coro, so a plain test body needs no coroutine.
 */
#pragma once
// Helpers of the engine tool tests: a temporary folder with files, and a
// tool call run to its end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_tools {

// How a failed expectation shows a tool's answer.
inline void PrintTo(const ToolOutput& out, std::ostream* os) {
  *os << (out.is_error ? "error: " : "ok: ") << ::testing::PrintToString(out.content);
}

}  // namespace mirbex::engine_tools

namespace mirbex::engine_tools::testing {

class ToolDir {
 public:
  const std::filesystem::path& path() const { return dir_.path; }
  std::string str(const std::string& name = {}) const {
    // Joining an empty name would add a trailing separator: "/tmp/d" / "" is "/tmp/d/".
    return name.empty() ? dir_.path.string() : (dir_.path / name).string();
  }

  std::string write(const std::string& name, const std::string& text) const {
    const auto file = dir_.path / name;
    // For "src/deep/b.rs" this creates src/deep; folders that already exist are no error.
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(dir_.path / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  common::testing::TempDir dir_{"mirbex-engine-tools"};
};

template <class T>
T run_tool_coro(boost::asio::awaitable<T> work) {
  return mirbex::common::testing::run_to_end(std::move(work));
}

inline ToolOutput call_tool(const Tool& tool, Json input) {
  return run_tool_coro(tool.execute(std::move(input)));
}

}  // namespace mirbex::engine_tools::testing
