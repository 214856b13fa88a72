// The built-in skills of the real server process: written into a fresh data
// folder before the first request, by one of two servers started together on
// that folder, kept when up to date, repaired after a refresh cut short, and
// not written at all when MIRBEX_BUILTIN_SKILLS_PATH names another folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

using mirbex::app::testing::Child;
using mirbex::app::testing::file_text;
using mirbex::app::testing::port_of;
using mirbex::app::testing::wait_healthy;
namespace fs = std::filesystem;

bool complete_tree(const fs::path& data) {
  const fs::path target = data / "builtin-skills";
  return file_text(target / ".version") == "0.1.49" && fs::exists(target / "mermaid" / "SKILL.md") &&
         fs::exists(target / "auto-inject" / "cron" / "SKILL.md") &&
         !fs::exists(data / ".builtin-skills.tmp") && !fs::exists(data / ".builtin-skills.old");
}

TEST(SkillsProcess, TwoServersStartedTogetherOnAFreshFolderShareOneTree) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-skills");
  const auto data = tmp.path / "data";
  Child first({"--port", "0", "--data-dir", data.string()});
  Child second({"--port", "0", "--data-dir", data.string()});
  auto listening = [](Child* child) { return child->read_line_starting("MIRBEX_CORE_LISTENING"); };
  auto a = std::async(std::launch::async, listening, &first);
  auto b = std::async(std::launch::async, listening, &second);

  // One of them holds the data folder; the other waits for it.
  Child* winner = nullptr;
  Child* waiter = nullptr;
  std::future<std::optional<std::string>>* waiting = nullptr;
  std::optional<std::string> line;
  while (winner == nullptr) {
    if (a.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      winner = &first;
      waiter = &second;
      waiting = &b;
      line = a.get();
    } else if (b.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      winner = &second;
      waiter = &first;
      waiting = &a;
      line = b.get();
    }
  }
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(wait_healthy(port_of(line.value())));
  EXPECT_TRUE(complete_tree(data));

  winner->signal(SIGTERM);
  EXPECT_EQ(winner->wait_exit(), 0);
  const auto later = waiting->get();
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(wait_healthy(port_of(later.value())));
  EXPECT_TRUE(complete_tree(data));
  waiter->signal(SIGTERM);
  EXPECT_EQ(waiter->wait_exit(), 0);
}

TEST(SkillsProcess, ARefreshCutShortIsRepairedByTheNextStart) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-skills");
  const auto data = tmp.path / "data";
  // What a server killed between its two renames leaves: the old tree
  // aside, no tree in place, a half-written staging folder.
  fs::create_directories(data / ".builtin-skills.old" / "mermaid");
  std::ofstream(data / ".builtin-skills.old" / ".version") << "0.1.48";
  fs::create_directories(data / ".builtin-skills.tmp" / "half");
  Child child({"--port", "0", "--data-dir", data.string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(wait_healthy(port_of(line.value())));
  EXPECT_TRUE(complete_tree(data));
  EXPECT_FALSE(fs::exists(data / "builtin-skills" / "half"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(SkillsProcess, AnotherBuiltinFolderMeansNothingIsWritten) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-skills");
  const auto data = tmp.path / "data";
  Child child({"--port", "0", "--data-dir", data.string()},
              {"MIRBEX_BUILTIN_SKILLS_PATH=" + (tmp.path / "elsewhere").string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(wait_healthy(port_of(line.value())));
  EXPECT_FALSE(fs::exists(data / "builtin-skills"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.lock"));
  EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
