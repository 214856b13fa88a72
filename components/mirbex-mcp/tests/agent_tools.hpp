#pragma once
// Stand-in agent tools for the adapter tests: a temporary home, config
// folder and bin folder (put first on PATH) holding the stand-in tool under
// the names asked for; what each prints and returns is laid out in a stage
// folder (see fixtures/agent_tool.sh).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mcp_testing {

class AgentTools {
 public:
  AgentTools() {
    namespace fs = std::filesystem;
    for (const auto* dir : {"home", "config", "bin", "stage"}) fs::create_directories(dir_.path / dir);
    env_.set("HOME", (dir_.path / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path / "config").string());
    env_.set("MIRBEX_TOOL_STAGE", (dir_.path / "stage").string());
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_.path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // The stand-in installed as `name`.
  void install(const std::string& name) {
    std::filesystem::copy_file(std::string(MIRBEX_MCP_TEST_FIXTURES) + "/agent_tool.sh",
                               dir_.path / "bin" / name, std::filesystem::copy_options::overwrite_existing);
  }
  // What `name` prints (on run `run`, 1-based; 0: every run), its standard
  // error, exit code and mode ("hang", "flood").
  void prints(const std::string& name, const std::string& out, int run = 0) {
    write(stage() / (name + ".out" + (run ? "." + std::to_string(run) : "")), out);
  }
  void errors(const std::string& name, const std::string& err) { write(stage() / (name + ".err"), err); }
  void exits(const std::string& name, int code) { write(stage() / (name + ".rc"), std::to_string(code)); }
  void mode(const std::string& name, const std::string& mode) { write(stage() / (name + ".mode"), mode); }

  // The arguments of every run of `name`, in order.
  std::vector<std::vector<std::string>> runs(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(stage() / (name + ".args"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\x1f') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += c;
        }
      }
      out.push_back(args);
    }
    return out;
  }
  pid_t pid(const std::string& name) const {
    std::ifstream in(stage() / (name + ".pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::filesystem::path home() const { return dir_.path / "home"; }
  std::filesystem::path config() const { return dir_.path / "config"; }
  std::filesystem::path stage() const { return dir_.path / "stage"; }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  mirbex::common::testing::TempDir dir_{"mirbex-agent-tools"};
  mirbex::common::testing::ScopedEnv env_;
};

}  // namespace mcp_testing
