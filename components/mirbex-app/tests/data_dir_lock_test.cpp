// The data-folder lock and the start-up clean-up of the data folder.

#include "bootstrap/data_dir_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bootstrap/data_layer.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using mirbex::app::acquire_data_dir_lock;
using mirbex::app::BootstrapErrorKind;

TEST(DataDirLock, OneHolderAtATimeAndReleasedWithTheFile) {
  const mirbex::common::testing::TempDir tmp("mirbex-lock");
  // Neither "a" nor "b" exists yet, so taking the lock also has to create the missing parent
  // folders.
  const auto dir = tmp.path / "a" / "b";
  auto first = acquire_data_dir_lock(dir);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::exists(dir / "mirbex-backend.lock"));

  // `first` is still held by this same process, so the refusal shows that the lock also excludes a
  // second holder within one process.
  auto second = acquire_data_dir_lock(dir, {std::chrono::milliseconds(1), 3});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, BootstrapErrorKind::DataDirInUse);
  EXPECT_EQ(second.error().stderr_line(),
            "BOOTSTRAP_DATA_DIR_IN_USE stage=data.lock: another backend is using this data directory; stop "
            "it first");

  // `first` stays in scope to the end of the test, so it is this call, not its destructor, that
  // lets the third attempt succeed.
  first->release();
  auto third = acquire_data_dir_lock(dir, {std::chrono::milliseconds(1), 3});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held());
}

TEST(DataDirLock, AFolderThatCannotBeMadeFailsWithTheLockStage) {
  const mirbex::common::testing::TempDir tmp("mirbex-lock");
  // A regular file stands where a parent folder is needed, so creating "file/data" fails even for
  // root, which permission bits would not ensure. The temporary stream is closed at the end of
  // this statement, before the lock is tried.
  std::ofstream(tmp.path / "file") << "x";
  auto lock = acquire_data_dir_lock(tmp.path / "file" / "data");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, BootstrapErrorKind::DataInitFailed);
  EXPECT_EQ(lock.error().stage, "data.lock");
  EXPECT_EQ(lock.error().message, "failed to open the data directory lock");
}

// Only folders are removed; a link to a folder outside and a file of the same
// name stay, and nothing behind the link is touched.
TEST(StaleDataDirEntries, OnlyFoldersAreRemovedAndLinksAreNeverFollowed) {
  const mirbex::common::testing::TempDir tmp("mirbex-stale");
  const auto data = tmp.path / "data";
  const auto outside = tmp.path / "outside";
  // The nested "x" makes the folder non-empty, so a plain non-recursive remove would not be
  // enough.
  fs::create_directories(data / "builtin-skills-view" / "x");
  fs::create_directories(outside / "keep");
  fs::create_directory_symlink(outside, data / "tmp");
  std::ofstream(data / "agent-skills") << "mine";
  mirbex::app::remove_stale_data_dir_entries(data);
  EXPECT_FALSE(fs::exists(data / "builtin-skills-view"));
  // `is_symlink` looks at the link itself, whereas `exists` would follow it and report on
  // `outside`.
  EXPECT_TRUE(fs::is_symlink(data / "tmp"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_regular_file(data / "agent-skills"));
}
