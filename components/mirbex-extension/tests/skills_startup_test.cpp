// The built-in skills written into a data folder at start-up: fresh,
// up to date, outdated, after an interrupted refresh, when the new tree
// cannot be written, and by several processes starting on one folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/extension/skills/startup_materialize.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::extension;
using namespace mirbex::extension::skills;
using common::testing::LogCapture;
using common::testing::run_to_end;
using common::testing::TempDir;
using extension::testing::read_text_file;
using extension::testing::write_text_file;
namespace fs = std::filesystem;

// The log checks below match message text from this one logger, so a message sent to another
// logger would not count for them.
constexpr const char* kStartupLogger = "mirbex_extension::startup_materialize";

// The regular files below `root` (relative, "/" separated), ".version" left out.
std::set<std::string> files_below(const fs::path& root) {
  // A set, because the directory walk has no fixed order and the result is compared as a whole
  // with embedded_paths().
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are passed over, so an empty folder left in the tree would not show in the
    // comparison.
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), root).generic_string();
    // The whole relative path is compared, so just the marker at the root is dropped; a
    // "pdf/.version" would still be listed.
    if (relative != ".version") out.insert(relative);
  }
  return out;
}

std::set<std::string> embedded_paths() {
  std::set<std::string> out;
  for (const auto& file : builtin_skills_tree()) out.insert(std::string(file.path));
  return out;
}

// The data folder is named but not created here, so a first materialize() starts without even the
// parent of the tree.
class BuiltinSkillsAtStartup : public ::testing::Test {
 protected:
  // Blocks until the task has ended. Called without arguments it asks for the embedded tree at
  // 0.1.49, and tests pass another version to force a refresh.
  std::expected<void, ExtensionError> materialize(
      std::string version = "0.1.49", std::span<const EmbeddedSkillFile> tree = builtin_skills_tree()) {
    return run_to_end(materialize_if_needed(data, tree, std::move(version)));
  }

  // The order of these three matters: data is built from dir, and target from data.
  TempDir dir{"mirbex-builtin-skills"};
  fs::path data = dir.path / "data";
  fs::path target = data / "builtin-skills";
};

TEST_F(BuiltinSkillsAtStartup, AFreshFolderGetsTheWholeTreeAndItsVersion) {
  LogCapture log(kStartupLogger);
  ASSERT_TRUE(materialize().has_value());
  // The marker holds the bare version with no line end; the next test relies on this when it
  // treats "0.1.49\n" as another version.
  EXPECT_EQ(read_text_file(target / ".version"), "0.1.49");
  // Equal sets rule out a missing file as well as a surplus one.
  EXPECT_EQ(files_below(target), embedded_paths());
  // Named outright because the comparison above would also pass if a skill were absent from the
  // embedded tree itself.
  for (const char* skill :
       {"auto-inject/cron", "auto-inject/skill-creator", "mermaid", "pdf", "weixin-file-send"}) {
    EXPECT_TRUE(fs::exists(target / skill / "SKILL.md")) << skill;
  }
  struct stat st {};
  // A failed stat would leave the zeroed mode, and the check for a missing execute bit would then
  // pass for no reason.
  ASSERT_EQ(::stat((target / "mermaid" / "scripts" / "render.ts").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
  // The staging and set-aside folders must be gone after a good run, while the lock file stays in
  // the data folder.
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.old"));
  EXPECT_TRUE(fs::exists(data / ".builtin-skills.lock"));
  EXPECT_TRUE(log.contains("materializing embedded builtin skills"));

  // Up to date: nothing is written, a file planted in the tree stays.
  write_text_file(target / "planted.txt", "x");
  // Drops the first run's lines, so the message looked for below can come from the second call
  // alone.
  log.clear();
  ASSERT_TRUE(materialize().has_value());
  EXPECT_TRUE(fs::exists(target / "planted.txt"));
  EXPECT_TRUE(log.contains("builtin skills up to date; skipping materialize"));
}

TEST_F(BuiltinSkillsAtStartup, AnyOtherVersionTextIsRewrittenExactly) {
  for (const char* stale : {"0.1.49\n", "0.1.48", ""}) {
    // The first round writes the tree here. Later rounds find 0.1.49 from the round before, so
    // this call changes nothing.
    ASSERT_TRUE(materialize().has_value());
    write_text_file(target / ".version", stale);
    // The planted file tells a replaced tree from one written over in place: it survives a skipped
    // run, as shown above, and must vanish in a refresh.
    write_text_file(target / "planted.txt", "x");
    ASSERT_TRUE(materialize().has_value()) << stale;
    EXPECT_EQ(read_text_file(target / ".version"), "0.1.49");
    EXPECT_FALSE(fs::exists(target / "planted.txt")) << stale;
  }
}

TEST_F(BuiltinSkillsAtStartup, LeftoversOfAnInterruptedRefreshAreRepaired) {
  // Killed between the two renames: the old tree aside, no target, a partial staging folder.
  write_text_file(data / ".builtin-skills.old" / "mermaid" / "SKILL.md", "old");
  // The set-aside tree has another version than the one asked for, so merely moving it back would
  // not satisfy the checks below.
  write_text_file(data / ".builtin-skills.old" / ".version", "0.1.48");
  write_text_file(data / ".builtin-skills.tmp" / "stray" / "half.md", "half");
  ASSERT_TRUE(materialize().has_value());
  EXPECT_EQ(files_below(target), embedded_paths());
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.old"));
}

TEST_F(BuiltinSkillsAtStartup, RemovingLeftoversNeverFollowsALinkOutOfThem) {
  const fs::path precious = dir.path / "precious";
  write_text_file(precious / "keep.txt", "mine");
  // The link needs its parent folder, which no call has made yet.
  fs::create_directories(data);
  fs::create_directory_symlink(precious, data / ".builtin-skills.tmp");
  ASSERT_TRUE(materialize("0.1.48").has_value());
  // The second link goes in once the first call has finished, and the version then changes from
  // 0.1.48 to 0.1.49. With the same version the call would skip its work and never meet the link.
  fs::create_directory_symlink(precious, data / ".builtin-skills.old");
  ASSERT_TRUE(materialize("0.1.49").has_value());
  EXPECT_EQ(read_text_file(precious / "keep.txt"), "mine");
  EXPECT_EQ(read_text_file(target / ".version"), "0.1.49");
}

TEST_F(BuiltinSkillsAtStartup, TheOlderTreeIsKeptWhenTheNewOneCannotBeWritten) {
  // A file where the tree needs a folder: the write fails part-way.
  const EmbeddedSkillFile broken[] = {{"a/SKILL.md", "---\ndescription: d\n---"}, {"a/SKILL.md/x", "y"}};
  {
    LogCapture log(kStartupLogger);
    // With no earlier tree to fall back on, the write error reaches the caller.
    const auto fresh = materialize("0.1.50", broken);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().kind(), ExtensionError::Kind::Io);
  }
  ASSERT_TRUE(materialize("0.1.49").has_value());
  LogCapture log(kStartupLogger);
  // The same broken tree now counts as success, because a complete 0.1.49 tree is there to go on
  // with; the failure shows only in the log.
  ASSERT_TRUE(materialize("0.1.50", broken).has_value());
  EXPECT_TRUE(log.contains("failed to refresh builtin skills; continuing with existing tree"));
  // Since 0.1.49 stays recorded, a later start asking for 0.1.50 does not take the tree for up to
  // date.
  EXPECT_EQ(read_text_file(target / ".version"), "0.1.49");
  EXPECT_EQ(files_below(target), embedded_paths());

  // A ".version" that is a folder is no complete tree.
  fs::remove(target / ".version");
  // The marker file had to be removed first, as a folder cannot be made over it. The skill files
  // are all still there, yet the call must now fail.
  fs::create_directories(target / ".version");
  EXPECT_FALSE(materialize("0.1.50", broken).has_value());
}

TEST(StartupFileRetry, TransientErrorsAreRetriedFiveTimesOthersNot) {
  LogCapture log(kStartupLogger, spdlog::level::warn, "%v");
  int runs = 0;
  auto denied = [&runs] {
    ++runs;
    return std::error_code(EACCES, std::system_category());
  };
  const auto start = std::chrono::steady_clock::now();
  // A named object that lives until the run has ended, whether the task copies the function or
  // refers to it.
  std::function<std::error_code()> denied_op = denied;
  const auto error = run_to_end(retry_startup_file_op("remove builtin skills staging dir", "/x", denied_op));
  EXPECT_EQ(error.value(), EACCES);
  // One first try plus five retries.
  EXPECT_EQ(runs, 6);
  // The waits add up to 50 + 100 + 200 + 400 + 800 = 1550 ms. Only a lower bound is checked, since
  // a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1550));
  const auto lines = log.lines();
  // The loop below indexes five lines, so another count has to stop the test here.
  ASSERT_EQ(lines.size(), 5u);
  const char* delays[] = {"50", "100", "200", "400", "800"};
  for (int i = 0; i < 5; ++i) {
    // Attempts are counted from 1: for i = 2 the line must hold "attempt=3 retry_after_ms=200".
    EXPECT_NE(lines[i].find(fmt::format("attempt={} retry_after_ms={}", i + 1, delays[i])), std::string::npos)
        << lines[i];
  }

  log.clear();
  runs = 0;
  auto missing = [&runs] {
    ++runs;
    return std::error_code(ENOENT, std::system_category());
  };
  std::function<std::error_code()> missing_op = missing;
  // An error that is not retryable comes back after the single try, with no wait and no log line.
  EXPECT_EQ(run_to_end(retry_startup_file_op("rename", "/x", missing_op)).value(), ENOENT);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.lines().empty());

  struct Case {
    int code;
    bool retried;
  } cases[] = {{EACCES, true},  {EPERM, true},   {EAGAIN, true},     {ETIMEDOUT, true},
               {EINTR, true},   {5, true},       {32, true},         {33, true},
               {ENOENT, false}, {EEXIST, false}, {ENOTEMPTY, false}, {EXDEV, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_retryable_startup_file_error(std::error_code(c.code, std::system_category())), c.retried)
        << c.code;
  }
}

TEST_F(BuiltinSkillsAtStartup, ProcessesStartingTogetherWriteTheTreeOnce) {
  constexpr int kProcesses = 4;
  // All processes are started before any output is read, because popen does not wait for its
  // command. Reading inside the first loop would run them one after another.
  std::vector<FILE*> pipes;
  for (int i = 0; i < kProcesses; ++i) {
    // The quotes keep the shell from splitting a data path that has spaces.
    const std::string line = std::string(MIRBEX_MATERIALIZE_PROBE) + " '" + data.string() + "' 0.1.49";
    pipes.push_back(::popen(line.c_str(), "r"));
    ASSERT_NE(pipes.back(), nullptr);
  }
  int writers = 0;
  for (FILE* pipe : pipes) {
    std::string out;
    // The output is read to its end before pclose, so a probe cannot block on a full pipe or lose
    // its reader early.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << out;
    // A process that did not report skipping counts as a writer, so three of the four must have
    // found the tree already up to date.
    if (out.find("skipping") == std::string::npos) ++writers;
  }
  EXPECT_EQ(writers, 1);
  EXPECT_EQ(files_below(target), embedded_paths());
  EXPECT_EQ(read_text_file(target / ".version"), "0.1.49");
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.old"));
}

}  // namespace
