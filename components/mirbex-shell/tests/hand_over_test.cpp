// The hand-over of an opened file on real folders: a hard link of the open
// file in a fresh private folder (the file's own inode, whatever its name
// says meanwhile), a private copy from another file system, a file that
// changed since it was judged refused with nothing left behind, a
// hand-over folder that is not private refused, and old hand-overs swept.

#include "mirbex/shell/hand_over.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "mirbex/common/testing/temp_dir.hpp"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
namespace shell = mirbex::shell;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Opened {
  mirbex::common::UniqueFd fd;
  struct stat st {};
};

Opened open_file(const fs::path& path) {
  Opened out{mirbex::common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), {}};
  EXPECT_TRUE(out.fd) << path;
  EXPECT_EQ(::fstat(out.fd.get(), &out.st), 0);
  return out;
}

std::size_t entries(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path);
    folder = base / "data" / "handed-over";
  }
  mirbex::common::testing::TempDir dir{"mirbex-hand-over"};
  fs::path base, folder;
};

// The launcher's name is the opened file itself: switching the user's name
// to other content afterwards changes nothing the launcher reads.
TEST_F(HandOver, TheNameHandedOverIsTheOpenedFileWhateverItsNameBecomes) {
  std::ofstream(base / "note") << "plain words";
  auto opened = open_file(base / "note");
  auto handed = shell::hand_over_file(opened.fd.get(), opened.st, "note", folder);
  ASSERT_TRUE(handed.has_value()) << handed.error().text;
  EXPECT_EQ(handed->filename(), "note");
  EXPECT_EQ(handed->parent_path().parent_path(), folder);
  EXPECT_TRUE(fs::equivalent(*handed, base / "note"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(fs::status(handed->parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  std::ofstream(base / ".next") << "[Desktop Entry]\nExec=id\n";
  fs::rename(base / ".next", base / "note");
  EXPECT_EQ(read_all(*handed), "plain words");
}

// A file of another file system is copied: the judged bytes, a file of its
// own, 0600.
TEST_F(HandOver, AFileOfAnotherFileSystemIsHandedOverAsAPrivateCopy) {
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system here";
  char made[] = "/dev/shm/mirbex-hand-over-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path other(made);
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{other};
  const std::string bytes(3 << 20, 'x');
  std::ofstream(other / "clip.bin", std::ios::binary) << bytes;
  auto opened = open_file(other / "clip.bin");
  auto handed = shell::hand_over_file(opened.fd.get(), opened.st, "clip.bin", folder);
  ASSERT_TRUE(handed.has_value()) << handed.error().text;
  EXPECT_FALSE(fs::equivalent(*handed, other / "clip.bin"));
  EXPECT_EQ(read_all(*handed), bytes);
  EXPECT_EQ(fs::status(*handed).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A file whose size or modification time moved since it was judged is
// refused, and the hand-over made for it is gone.
TEST_F(HandOver, AFileChangedSinceItWasJudgedIsRefusedAndNothingIsLeft) {
  std::ofstream(base / "note") << "plain words";
  auto opened = open_file(base / "note");
  const struct {
    const char* what;
    void (*change)(struct stat&);
  } cases[] = {
      {"grown", [](struct stat& st) { st.st_size -= 1; }},
      {"modified", [](struct stat& st) { st.st_mtim.tv_nsec ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat judged = opened.st;
    c.change(judged);
    auto handed = shell::hand_over_file(opened.fd.get(), judged, "note", folder);
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error().kind, shell::HandOverError::Kind::Changed);
    EXPECT_EQ(entries(folder), 0u);
  }
  EXPECT_EQ(fs::hard_link_count(base / "note"), 1u);
}

// A hand-over folder that others may enter is never used.
TEST_F(HandOver, AHandOverFolderThatIsNotPrivateIsRefused) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(base / "note") << "plain words";
  auto opened = open_file(base / "note");
  auto handed = shell::hand_over_file(opened.fd.get(), opened.st, "note", folder);
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(handed.error().kind, shell::HandOverError::Kind::Failed);
  EXPECT_EQ(entries(folder), 0u);
}

// A hand-over older than a day goes at the next one; a recent one stays.
TEST_F(HandOver, OldHandOversAreRemovedByTheNext) {
  std::ofstream(base / "note") << "plain words";
  auto opened = open_file(base / "note");
  auto old = shell::hand_over_file(opened.fd.get(), opened.st, "note", folder);
  auto recent = shell::hand_over_file(opened.fd.get(), opened.st, "note", folder);
  ASSERT_TRUE(old && recent);
  const struct timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0},
                                           {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old->parent_path().c_str(), two_days_ago, 0), 0);
  auto next = shell::hand_over_file(opened.fd.get(), opened.st, "note", folder);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(fs::exists(old->parent_path()));
  EXPECT_TRUE(fs::exists(*recent));
  EXPECT_EQ(entries(folder), 2u);
  EXPECT_EQ(fs::hard_link_count(base / "note"), 3u);
}

}  // namespace
}  // namespace shell_test
