// Private files of the data folder: modes, links and pipes planted where a
// file is expected, exclusive temporary files and atomic replacement.

#include "mirbex/common/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using mirbex::common::PrivateFileError;

namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs with the umask cleared, so that modes show what the code asked for.
struct NoUmask {
  NoUmask() : saved(::umask(0)) {}
  ~NoUmask() { ::umask(saved); }
  mode_t saved;
};

}  // namespace

TEST(PrivateFiles, CreatedFilesAndFoldersAreTheOwnersAlone) {
  const NoUmask no_umask;
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto dir = tmp.path / "a" / "b";
  ASSERT_TRUE(mirbex::common::create_private_directories(dir));
  EXPECT_EQ(mode_of(tmp.path / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mirbex::common::shared_mode_bits(dir), 0u);
  // An existing folder is accepted as it is; its shared bits are reported.
  ::chmod((tmp.path / "a").c_str(), 0755);
  ASSERT_TRUE(mirbex::common::create_private_directories(tmp.path / "a" / "c/"));
  EXPECT_EQ(mode_of(tmp.path / "a"), 0755u);
  EXPECT_EQ(mirbex::common::shared_mode_bits(tmp.path / "a"), 055u);
  EXPECT_EQ(mode_of(tmp.path / "a" / "c"), 0700u);
  // A file where a folder belongs is an error.
  write_text(tmp.path / "file", "x");
  EXPECT_FALSE(mirbex::common::create_private_directories(tmp.path / "file" / "sub"));

  auto created = mirbex::common::open_private_file(dir / "new", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
  auto temp = mirbex::common::create_private_temp(dir, "name");
  ASSERT_TRUE(temp) << temp.error().to_string();
  EXPECT_EQ(temp->path.parent_path(), dir);
  EXPECT_TRUE(temp->path.filename().string().starts_with("name."));
  EXPECT_TRUE(temp->path.filename().string().ends_with(".tmp"));
  EXPECT_EQ(mode_of(temp->path), 0600u);
  // Any file whose name fits can be written through a temporary file.
  const std::string longest(NAME_MAX, 'n');
  auto long_temp = mirbex::common::create_private_temp(dir, longest);
  ASSERT_TRUE(long_temp) << long_temp.error().to_string();
  EXPECT_LE(long_temp->path.filename().native().size(), std::size_t{NAME_MAX});
  EXPECT_TRUE(long_temp->path.filename().string().starts_with("nnnn"));
  ASSERT_TRUE(mirbex::common::replace_private_file(dir / longest, "long\n"));
  EXPECT_EQ(mode_of(dir / longest), 0600u);
}

// A file an older version left readable by others is narrowed when it is
// opened for writing; a file that is only read keeps its modes.
TEST(PrivateFiles, WritingNarrowsAWiderFile) {
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto file = tmp.path / "db";
  write_text(file, "x");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(mirbex::common::open_private_file(file, O_RDONLY));
  EXPECT_EQ(mode_of(file), 0644u);
  ASSERT_TRUE(mirbex::common::open_private_file(file, O_RDWR));
  EXPECT_EQ(mode_of(file), 0600u);
}

// A file opened by name elsewhere is checked and narrowed by name.
TEST(PrivateFiles, CheckingAFileByName) {
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto file = tmp.path / "db";
  auto missing = mirbex::common::check_private_file(file);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write_text(file, "x");
  ::chmod(file.c_str(), 0664);
  auto present = mirbex::common::check_private_file(file);
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  EXPECT_EQ(mode_of(file), 0600u);
  fs::create_symlink(file, tmp.path / "link");
  EXPECT_EQ(mirbex::common::check_private_file(tmp.path / "link").error().kind, PrivateFileError::Kind::Link);
  EXPECT_EQ(mode_of(tmp.path / "link") & 0777u, 0777u);  // the link itself is left alone
  fs::create_directory(tmp.path / "folder");
  EXPECT_EQ(mirbex::common::check_private_file(tmp.path / "folder").error().kind,
            PrivateFileError::Kind::NotRegular);
}

// What a hostile local user may plant where a file is expected: the open
// fails naming the path, and nothing behind it is read, written or created.
TEST(PrivateFiles, PlantedLinksFoldersAndPipesAreRefusedNamingThePath) {
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto victim = tmp.path / "victim";
  write_text(victim, "precious");
  const auto missing = tmp.path / "missing";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& victim, const fs::path& missing);
    int flags;
    PrivateFileError::Kind kind;
  };
  const Case cases[] = {
      {"link to a file, append",
       [](const fs::path& at, const fs::path& v, const fs::path&) { fs::create_symlink(v, at); },
       O_WRONLY | O_CREAT | O_APPEND, PrivateFileError::Kind::Link},
      {"link to a file, truncate",
       [](const fs::path& at, const fs::path& v, const fs::path&) { fs::create_symlink(v, at); },
       O_WRONLY | O_CREAT | O_TRUNC, PrivateFileError::Kind::Link},
      {"link to a file, read",
       [](const fs::path& at, const fs::path& v, const fs::path&) { fs::create_symlink(v, at); }, O_RDONLY,
       PrivateFileError::Kind::Link},
      {"dangling link, create",
       [](const fs::path& at, const fs::path&, const fs::path& m) { fs::create_symlink(m, at); },
       O_WRONLY | O_CREAT, PrivateFileError::Kind::Link},
      {"dangling link, exclusive create",
       [](const fs::path& at, const fs::path&, const fs::path& m) { fs::create_symlink(m, at); },
       O_WRONLY | O_CREAT | O_EXCL, PrivateFileError::Kind::Link},
      {"folder, read", [](const fs::path& at, const fs::path&, const fs::path&) { fs::create_directory(at); },
       O_RDONLY, PrivateFileError::Kind::NotRegular},
      {"folder, write",
       [](const fs::path& at, const fs::path&, const fs::path&) { fs::create_directory(at); },
       O_WRONLY | O_CREAT, PrivateFileError::Kind::NotRegular},
      {"pipe, write (no reader)",
       [](const fs::path& at, const fs::path&, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       O_WRONLY | O_APPEND, PrivateFileError::Kind::NotRegular},
      {"pipe, read (no writer)",
       [](const fs::path& at, const fs::path&, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       O_RDONLY, PrivateFileError::Kind::NotRegular},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto at = tmp.path / ("planted-" + std::to_string(n++));
    c.plant(at, victim, missing);
    auto opened = mirbex::common::open_private_file(at, c.flags);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, c.kind) << c.name;
    EXPECT_NE(opened.error().to_string().find(at.string()), std::string::npos) << opened.error().to_string();
    EXPECT_EQ(read_text(victim), "precious") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << c.name;
  }
  auto linked = mirbex::common::open_private_file(tmp.path / "planted-0", O_WRONLY);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(),
            (tmp.path / "planted-0").string() +
                ": it is a symbolic link; the backend never opens a file of its data folder through a link");
  // The same goes for reading a whole file.
  auto read = mirbex::common::read_private_file(tmp.path / "planted-2", 1024);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PrivateFileError::Kind::Link);
  EXPECT_TRUE(mirbex::common::read_private_file(missing, 1024).error().not_found());
}

// Replacing a file writes a new private file under the name; a link planted
// there is replaced, its target never written; no temporary file is left.
TEST(PrivateFiles, ReplacingNeverWritesThroughALink) {
  const NoUmask no_umask;
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto victim = tmp.path / "victim";
  write_text(victim, "precious");
  const auto target = tmp.path / "list";
  fs::create_symlink(victim, target);
  ASSERT_TRUE(mirbex::common::replace_private_file(target, "new content\n"));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), "new content\n");
  EXPECT_EQ(mode_of(target), 0600u);
  auto again = mirbex::common::read_private_file(target, 1024);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "new content\n");
  EXPECT_EQ(mirbex::common::read_private_file(target, 4).error().error, EFBIG);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path)) ++entries;
  EXPECT_EQ(entries, 2);  // victim and list
}

// What another writer left in the data folder is narrowed to its owner:
// folders 0700, files their owner's bits alone (a program stays runnable);
// a link is neither followed nor changed.
TEST(PrivateFiles, NarrowingLeavesEachPathItsOwnersBitsAlone) {
  const NoUmask no_umask;
  const mirbex::common::testing::TempDir tmp("private-files");
  const auto outside = tmp.path / "outside";
  write_text(outside, "theirs");
  fs::permissions(outside, fs::perms(0644));
  const auto tree = tmp.path / "tree";
  fs::create_directories(tree / "bin");
  write_text(tree / "bin" / "tool", "#!/bin/sh\n");
  write_text(tree / "readme", "text");
  fs::permissions(tree / "bin" / "tool", fs::perms(04755));
  fs::permissions(tree / "readme", fs::perms(0644));
  fs::permissions(tree / "bin", fs::perms(0555));
  fs::permissions(tree, fs::perms(0755));
  fs::create_symlink(outside, tree / "link");
  ASSERT_TRUE(mirbex::common::narrow_to_owner(tree));
  EXPECT_EQ(mode_of(tree), 0700u);
  EXPECT_EQ(mode_of(tree / "bin"), 0700u);
  EXPECT_EQ(mode_of(tree / "bin" / "tool"), 0700u);
  EXPECT_EQ(mode_of(tree / "readme"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_TRUE(fs::is_symlink(tree / "link"));
}

// The temporary files a write cut short leaves are told by their names, and
// only the regular files of the folder itself go: a link, a folder, a file
// below it of such a name stays (a link is never followed).
TEST(PrivateFiles, TheTemporaryFilesOfWritesCutShortAreRemovedByTheirNames) {
  mirbex::common::testing::TempDir dir;
  auto made = mirbex::common::create_private_temp(dir.path, "store-writer.en-US.md");
  ASSERT_TRUE(made.has_value());
  const auto made_name = made->path.filename().string();
  made->fd.reset();
  struct Case {
    std::string name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {made_name, true},
      {"a.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp", true},
      {"store-writer.en-US.md", false},
      {"notes.tmp", false},
      {"a.0195F2C4-AAAA-7BBB-8CCC-0123456789AB.tmp", false},
      {"a.0195f2c4-aaaa-7bbb-8ccc-0123456789abc.tmp", false},
      {"a0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp", false},
      {".0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp", false},
      {"a.0195f2c4+aaaa-7bbb-8ccc-0123456789ab.tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirbex::common::is_private_temp_name(c.name), c.temporary) << c.name;
    if (c.name != made_name) write_text(dir.path / c.name, "x");
  }
  const fs::path outside = dir.path / "outside.txt";
  write_text(outside, "kept");
  fs::create_symlink(outside, dir.path / "b.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp");
  fs::create_directory(dir.path / "c.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp");
  fs::create_directory(dir.path / "below");
  write_text(dir.path / "below" / "d.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp", "x");

  EXPECT_EQ(mirbex::common::remove_private_temps(dir.path), 2U);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), !c.temporary) << c.name;
  EXPECT_EQ(read_text(outside), "kept");
  EXPECT_TRUE(fs::is_symlink(dir.path / "b.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp"));
  EXPECT_TRUE(fs::is_directory(dir.path / "c.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp"));
  EXPECT_TRUE(fs::exists(dir.path / "below" / "d.0195f2c4-aaaa-7bbb-8ccc-0123456789ab.tmp"));
  EXPECT_EQ(mirbex::common::remove_private_temps(dir.path / "no-such-folder"), 0U);
}
