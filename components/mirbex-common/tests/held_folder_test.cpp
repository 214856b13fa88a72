// The held data folder: what the private-file calls write below it goes
// where the folder is, moved or not, and its holder is told once that the
// path it was given by names it no more.

#include "mirbex/common/held_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using mirbex::common::HeldFolder;
using mirbex::common::HeldFolderMove;

namespace {

std::string held_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HeldFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    hold(base / "proj" / "data", base / "proj" / "data");
  }
  // Holds the folder `real` by the path `given`.
  void hold(const fs::path& given, const fs::path& real) {
    held.reset();
    told.clear();
    data = real;
    fs::create_directories(data / "logs");
    auto made = HeldFolder::hold(given, [this](const HeldFolderMove& move) { told.push_back(move); });
    ASSERT_TRUE(made.has_value()) << made.error();
    held.emplace(std::move(*made));
  }

  // Every writing call of private_files.hpp on a path below `root`, each
  // leaving a file or folder of its own name.
  static void write_everything_below(const fs::path& root) {
    namespace c = mirbex::common;
    EXPECT_TRUE(c::create_private_directories(root / "runtime" / "node").has_value());
    EXPECT_TRUE(
        c::open_private_file(root / "runtime" / "node" / "install.lock", O_RDWR | O_CREAT).has_value());
    EXPECT_TRUE(c::replace_private_file(root / "states.json", "{}").has_value());
    auto temp = c::create_private_temp(root, "piece");
    EXPECT_TRUE(temp.has_value());
    EXPECT_TRUE(c::check_private_file(root / "states.json").value_or(false));
    EXPECT_EQ(c::read_private_file(root / "states.json", 16).value_or(""), "{}");
    EXPECT_TRUE(c::narrow_to_owner(root / "runtime").has_value());
    EXPECT_TRUE(c::sync_directory(root / "runtime").has_value());
    EXPECT_EQ(c::remove_private_temps(root), 1U);
  }

  mirbex::common::testing::TempDir tmp{"mirbex-held-folder"};
  fs::path base, data;
  std::vector<HeldFolderMove> told;
  std::optional<HeldFolder> held;
};

TEST_F(HeldFolderTest, InPlaceTheFolderIsWrittenAsNamed) {
  write_everything_below(data);
  EXPECT_EQ(held_file_text(data / "states.json"), "{}");
  EXPECT_TRUE(fs::is_regular_file(data / "runtime" / "node" / "install.lock"));
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(held.value().moved());
}

// Moved by a job, or the folder above it moved, or moved and a new folder
// made at its path: every call goes on in the folder where it is now, none
// makes anything at the old path (but the stranger's own folder), and the
// holder is told once, with where the folder is.
TEST_F(HeldFolderTest, MovedItIsWrittenWhereItIsAndTheHolderIsToldOnce) {
  struct Case {
    const char* name;
    fs::path moved_to;  // below the case's tree
    bool above;
    bool stranger;
  };
  const std::vector<Case> cases = {
      {"the folder moved", "elsewhere/data", false, false},
      {"the folder above moved", "proj2/data", true, false},
      {"a stranger's folder at its path", "elsewhere/data", false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // (Each case in a tree of its own.)
    base = fs::canonical(tmp.path) / std::to_string(i);
    hold(base / "proj" / "data", base / "proj" / "data");
    const fs::path moved_to = base / c.moved_to;
    fs::create_directories(moved_to.parent_path());
    if (c.above) {
      fs::rename(base / "proj", base / "proj2");
    } else {
      fs::rename(data, moved_to);
    }
    if (c.stranger) fs::create_directories(data);
    write_everything_below(data);
    EXPECT_EQ(held_file_text(moved_to / "states.json"), "{}");
    EXPECT_TRUE(fs::is_regular_file(moved_to / "runtime" / "node" / "install.lock"));
    EXPECT_TRUE(fs::is_directory(moved_to / "logs"));
    if (c.stranger) {
      EXPECT_TRUE(fs::is_empty(data));
    } else {
      EXPECT_FALSE(fs::exists(data));
    }
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].given, data);
    EXPECT_EQ(told[0].now, moved_to);
    EXPECT_TRUE(held.value().moved());
  }
}

TEST_F(HeldFolderTest, RemovedItIsToldAndNothingIsMadeAtItsPath) {
  fs::remove_all(data);
  EXPECT_FALSE(mirbex::common::create_private_directories(data / "runtime").has_value());
  EXPECT_FALSE(mirbex::common::replace_private_file(data / "states.json", "{}").has_value());
  EXPECT_FALSE(fs::exists(data));
  ASSERT_EQ(told.size(), 1U);
  EXPECT_TRUE(told[0].now.empty());
}

// Paths beside the folder, above it, or named through a spelling of their
// own are the paths they are.
TEST_F(HeldFolderTest, OtherPathsAreTheirOwn) {
  fs::rename(data, base / "elsewhere");
  for (const auto& path :
       {base / "proj" / "database", base / "proj" / "dat", base / "proj" / "beside.json"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(mirbex::common::replace_private_file(path, "x").has_value());
    EXPECT_EQ(held_file_text(path), "x");
  }
  EXPECT_TRUE(mirbex::common::create_private_directories(base / "proj" / "data-2" / "x").has_value());
  EXPECT_TRUE(fs::is_directory(base / "proj" / "data-2" / "x"));
  EXPECT_TRUE(told.empty());
}

// Given through a link, the folder is reached by both spellings, and the
// link made to name another folder counts as a move.
TEST_F(HeldFolderTest, GivenThroughALinkBothSpellingsReachIt) {
  fs::create_directory_symlink(base / "proj", base / "lnk");
  hold(base / "lnk" / "data", base / "proj" / "data");
  EXPECT_TRUE(mirbex::common::replace_private_file(base / "lnk" / "data" / "a.json", "a").has_value());
  EXPECT_TRUE(told.empty());
  fs::rename(data, base / "moved");
  EXPECT_TRUE(mirbex::common::replace_private_file(data / "b.json", "b").has_value());
  EXPECT_TRUE(mirbex::common::replace_private_file(base / "lnk" / "data" / "c.json", "c").has_value());
  for (const char* name : {"a.json", "b.json", "c.json"})
    EXPECT_TRUE(fs::exists(base / "moved" / name)) << name;
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(told.size(), 1U);
}

}  // namespace

namespace {

// What is handed on by name: as named while the folder is in place, below
// where it is once moved; other paths as they are.
TEST_F(HeldFolderTest, APathHandedOnByNameIsWhereTheFolderIsNow) {
  using mirbex::common::place_now;
  EXPECT_EQ(place_now(data / "runtime" / "node"), data / "runtime" / "node");
  EXPECT_EQ(place_now(data), data);
  fs::rename(data, base / "moved");
  EXPECT_EQ(place_now(data / "runtime" / "node"), base / "moved" / "runtime" / "node");
  EXPECT_EQ(place_now(data), base / "moved");
  EXPECT_EQ(place_now(base / "proj" / "other"), base / "proj" / "other");
  EXPECT_EQ(place_now("relative/data"), fs::path("relative/data"));
}

}  // namespace

namespace {

// A child the server starts after the move, in a folder below it and with a
// program there, is started where they are now: what it makes is in the
// moved folder.
TEST_F(HeldFolderTest, AChildStartedAfterTheMoveRunsWhereTheFolderIsNow) {
  fs::create_directories(data / "runtime" / "bin");
  const fs::path program = data / "runtime" / "bin" / "tool";
  { std::ofstream(program) << "#!/bin/sh\npwd > made-by-the-tool\n"; }
  fs::permissions(program, fs::perms::owner_all);
  fs::rename(data, base / "moved");
  mirbex::common::ChildCommand command{program.string(), {}};
  command.cwd = (data / "runtime").string();
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, mirbex::common::run_captured(std::move(command), std::nullopt),
                                    boost::asio::use_future);
  io.run();
  const auto ran = done.get();
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->exit_status, 0) << ran->stderr_bytes;
  EXPECT_EQ(held_file_text(base / "moved" / "runtime" / "made-by-the-tool"),
            (base / "moved" / "runtime").string() + "\n");
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
