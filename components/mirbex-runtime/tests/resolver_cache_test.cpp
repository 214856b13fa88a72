// Command lookup (with the pinned bun) and the runtime root. Both keep
// process-wide values fixed at first use, so the cases that depend on the
// first use run in a fresh copy of this test program each.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mirbex/common/search_path.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace {

namespace fs = std::filesystem;
namespace resolver = mirbex::runtime::resolver;
namespace cache = mirbex::runtime::cache;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;

// Checks command lookup and the runtime root against throwaway folders of stub programs. The stubs
// come from this helper, SearchPathOf publishes the folders to search, and the tests compare the
// resolver's answers with full paths, so a hit in the wrong folder fails. Cases that need
// untouched process-wide state run their body inside EXPECT_EXIT and report through the exit
// status, since the parent sees none of the child's variables.
void executable(const fs::path& path) {
  // An ofstream does not create missing folders; without this the open would fail silently and
  // leave no stub.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  // A newly created file has no execute bit, so the mode must be set before a lookup can accept
  // it.
  fs::permissions(path, fs::perms::owner_all);
}

// A search path of exactly these folders for this test.
struct SearchPathOf {
  explicit SearchPathOf(const std::string& path) {
    // Clears whatever an earlier test left before the new path is announced and published. The ten
    // seconds only bound the wait for a publication that follows at once.
    mirbex::common::testing_seam::reset_search_path();
    mirbex::common::defer_search_path(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    mirbex::common::publish_search_path(path);
  }
  // The path lasts as long as this object, so a test must keep it in a named variable until its
  // last lookup.
  ~SearchPathOf() { mirbex::common::testing_seam::reset_search_path(); }
};

class FreshProcess : public ::testing::Test {
 protected:
  // In this style the death test starts the test binary again instead of only forking, so values
  // already fixed in the parent's memory are not inherited by the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Resolver, LooksNamesUpOnTheSearchPath) {
  TempDir dir("mirbex-resolver");
  executable(dir.path / "a/tool");
  executable(dir.path / "b/tool");
  executable(dir.path / "b/Bun");
  // Written without execute permission, so the lookup of "plain" must pass over a file that does
  // exist in a searched folder.
  std::ofstream(dir.path / "a/plain") << "not executable";
  SearchPathOf path((dir.path / "a").string() + ":" + (dir.path / "b").string());
  // Both folders hold "tool"; the one listed first wins.
  EXPECT_EQ(resolver::resolve_command_path("tool"), (dir.path / "a/tool").string());
  EXPECT_EQ(resolver::resolve_command_path("Bun"), (dir.path / "b/Bun").string());
  EXPECT_EQ(resolver::resolve_command_path("plain"), std::nullopt);
  EXPECT_EQ(resolver::resolve_command_path("not-installed"), std::nullopt);
  EXPECT_EQ(resolver::resolve_command_path(""), std::nullopt);
}

TEST(Resolver, EnvOverrideIsTrimmedAndMustNameAFile) {
  TempDir dir("mirbex-resolver");
  executable(dir.path / "pinned/bun");
  ScopedEnv env;
  mirbex::common::testing::LogCapture log("mirbex_runtime::resolver", spdlog::level::warn);
  env.set("MIRBEX_BUN_PATH", "  " + (dir.path / "pinned/bun").string() + "\t");
  EXPECT_EQ(resolver::env_override(), dir.path / "pinned/bun");
  // The folder exists but is not a file, so the override is dropped with one warning, which quotes
  // the path already trimmed.
  env.set("MIRBEX_BUN_PATH", "  " + (dir.path / "pinned").string() + " ");
  EXPECT_EQ(resolver::env_override(), std::nullopt);
  EXPECT_EQ(
      log.count("MIRBEX_BUN_PATH does not point to a file; ignoring path=" + (dir.path / "pinned").string()),
      1);
  // Only blanks: trimming leaves nothing, which counts as no override.
  env.set("MIRBEX_BUN_PATH", "   ");
  EXPECT_EQ(resolver::env_override(), std::nullopt);
}

// The pinned bun's folder gives bunx when it has one; bun is remembered.
TEST_F(FreshProcess, ThePinnedBunAndItsBunx) {
  // Both folders hold both programs, so the compared paths show that the pinned folder beats the
  // search path. The variable starts with a space, which must be trimmed here too.
  EXPECT_EXIT(
      {
        TempDir dir("mirbex-resolver");
        executable(dir.path / "pinned/bun");
        executable(dir.path / "pinned/bunx");
        executable(dir.path / "path/bun");
        executable(dir.path / "path/bunx");
        ::setenv("MIRBEX_BUN_PATH", (" " + (dir.path / "pinned/bun").string()).c_str(), 1);
        SearchPathOf path((dir.path / "path").string());
        const bool ok = resolver::bun_dir() == dir.path / "pinned" &&
                        resolver::resolve_command_path("bunx") == (dir.path / "pinned/bunx").string() &&
                        resolver::resolve_command_path("bun") == (dir.path / "pinned/bun").string();
        // Remembered: a changed variable changes nothing.
        ::unsetenv("MIRBEX_BUN_PATH");
        const bool kept = resolver::resolve_command_path("bun") == (dir.path / "pinned/bun").string();
        std::filesystem::remove_all(dir.path);  // std::exit destroys nothing of this frame
        std::exit(ok && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// bun and bunx lie in different folders, so finding both shows that each name is searched for by
// itself and bunx is not expected beside bun.
TEST_F(FreshProcess, WithoutAPinnedBunBothNamesComeFromTheSearchPath) {
  EXPECT_EXIT(
      {
        TempDir dir("mirbex-resolver");
        executable(dir.path / "path/bun");
        executable(dir.path / "other/bunx");
        ::unsetenv("MIRBEX_BUN_PATH");
        SearchPathOf path((dir.path / "path").string() + ":" + (dir.path / "other").string());
        const bool ok = !resolver::bun_dir() &&
                        resolver::resolve_command_path("bunx") == (dir.path / "other/bunx").string() &&
                        resolver::resolve_command_path("bun") == (dir.path / "path/bun").string();
        std::filesystem::remove_all(dir.path);  // std::exit destroys nothing of this frame
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Before init the root follows the environment at each call: first HOME's .cache, then
// XDG_CACHE_HOME once that is set. After init("/data/one") it is /data/one/runtime despite
// XDG_CACHE_HOME. Repeating the same folder logs nothing; a different one logs a single warning
// and changes nothing.
TEST_F(FreshProcess, TheRuntimeRootIsTheUserCacheUntilFixedOnce) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/home/someone", 1);
        ::unsetenv("XDG_CACHE_HOME");
        bool ok = cache::runtime_root() == fs::path("/home/someone/.cache/mirbex/runtime");
        ::setenv("XDG_CACHE_HOME", "/xdg", 1);
        ok = ok && cache::node_runtime_root() == fs::path("/xdg/mirbex/runtime/node");
        mirbex::common::testing::LogCapture log("mirbex_runtime::cache", spdlog::level::warn);
        cache::init("/data/one");
        cache::init("/data/one");
        ok = ok && log.lines().empty();
        cache::init("/data/two");
        ok = ok && log.count(
                       "mirbex_runtime::init called twice with different paths; keeping first "
                       "attempted=/data/two/runtime existing=/data/one/runtime") == 1;
        ok = ok && cache::runtime_root() == fs::path("/data/one/runtime") &&
             cache::managed_acp_tool_root() == fs::path("/data/one/runtime/managed-tools/acp");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
