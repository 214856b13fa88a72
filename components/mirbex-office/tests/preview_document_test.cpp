// The name the office tool reads of a live preview, as the document it was
// given changes: an edit in place reaches it, a save by rename is followed,
// a close after a write that changed nothing copies nothing (a document on
// another file system than the data folder: a tmpfs), a copy taken while
// the document's times were still in the clock's current tick is compared
// with it at the next event instead of taken again, and a name that no
// longer passes is logged once, then counted.
#include "mirbex/office/preview_document.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/file/user_file.hpp"

namespace office_test {
namespace {

namespace fs = std::filesystem;
namespace office = mirbex::office;
namespace file = mirbex::file;
using Refresh = office::PreviewDocument::Refresh;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A far tick: every time stamped so far lies before it.
struct timespec far_tick() {
  return {4102444800, 0};
}

class PreviewDocumentTest : public ::testing::Test {
 protected:
  // The document in `folder` (its own allowed root), and the server's
  // hand-over folder in the test's temporary folder.
  void make_in(const fs::path& folder, office::PreviewDocument::Clock clock = far_tick) {
    docs = folder;
    fs::create_directories(docs);
    doc = docs / "report.docx";
    std::ofstream(doc, std::ios::binary) << "first";
    roots = file::Roots({docs});
    auto opened = file::open_user_file(doc, roots, std::nullopt);
    ASSERT_TRUE(opened);
    auto reopen = [roots = roots, doc = doc]() -> std::expected<mirbex::common::UniqueFd, std::string> {
      auto again = file::open_user_file(doc, roots, std::nullopt);
      if (!again) return std::unexpected(std::string("refused"));
      return std::move(again->fd);
    };
    auto made =
        office::PreviewDocument::make(rt.executor(), *opened, handed, std::move(reopen), std::move(clock));
    ASSERT_TRUE(made) << made.error().text;
    document = std::move(*made);
    tool = document->tool_path();
    EXPECT_EQ(read_all(tool), "first");
  }
  void TearDown() override {
    if (document) document->close();
    if (!shm.empty()) {
      std::error_code ec;
      fs::remove_all(shm, ec);
    }
  }
  // A folder of the test on a tmpfs, when this machine has one apart from
  // the temporary folder's file system.
  std::optional<fs::path> tmpfs_folder() {
    struct stat here {};
    struct stat there {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
      return std::nullopt;
    shm = fs::path("/dev/shm") / ("mirbex-preview-" + std::to_string(::getpid()));
    return shm;
  }
  static void close_after_write(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void save_by_rename(const std::string& text) {
    std::ofstream(docs / ".report.tmp", std::ios::binary) << text;
    fs::rename(docs / ".report.tmp", doc);
  }

  mirbex::common::async::Runtime rt{1};
  mirbex::common::testing::TempDir dir{"mirbex-preview-document"};
  fs::path handed = dir.path / "data" / "handed-over";
  fs::path docs;
  fs::path doc;
  fs::path shm;
  file::Roots roots;
  std::shared_ptr<office::PreviewDocument> document;
  fs::path tool;
};

TEST_F(PreviewDocumentTest, ADocumentOnAnotherFileSystemIsCopiedOnlyWhenItChanged) {
  const auto folder = tmpfs_folder();
  if (!folder) GTEST_SKIP() << "no tmpfs apart from the temporary folder here";
  ASSERT_NO_FATAL_FAILURE(make_in(*folder));
  const auto copy = inode_of(tool);
  EXPECT_NE(copy, inode_of(doc));
  // Closed after writing nothing, again and again: the copy stays.
  for (int i = 0; i < 50; ++i) {
    ASSERT_NO_FATAL_FAILURE(close_after_write(doc));
    ASSERT_EQ(document->refresh(), Refresh::Same) << i;
  }
  EXPECT_EQ(inode_of(tool), copy);
  // Written in place: copied once, then left until the next write.
  { std::ofstream(doc, std::ios::binary | std::ios::trunc) << "second"; }
  EXPECT_EQ(document->refresh(), Refresh::Put);
  EXPECT_EQ(read_all(tool), "second");
  const auto second = inode_of(tool);
  ASSERT_NO_FATAL_FAILURE(close_after_write(doc));
  EXPECT_EQ(document->refresh(), Refresh::Same);
  EXPECT_EQ(inode_of(tool), second);
  // Saved by rename, with the same size and as soon: another file, copied.
  save_by_rename("thirds");
  EXPECT_EQ(document->refresh(), Refresh::Put);
  EXPECT_EQ(read_all(tool), "thirds");
  EXPECT_EQ(document->refresh(), Refresh::Same);
}

// A copy whose times cannot tell whether the document changed since (taken
// in the tick of the document's last change: a write in that tick would not
// move them) is compared with the document at the next event: the same
// bytes copy nothing, and count as the copy's source from then on; other
// bytes of the same size are copied. A save by rename of the same bytes
// copies nothing either.
TEST_F(PreviewDocumentTest, ACopyTheTimesCannotVouchForIsComparedNotTakenAgain) {
  const auto folder = tmpfs_folder();
  if (!folder) GTEST_SKIP() << "no tmpfs apart from the temporary folder here";
  auto ticks = std::make_shared<int>(0);
  fs::path written;
  // Every tick is the one of the document's last change.
  auto clock = [ ticks, &written ]() -> struct timespec {
    ++*ticks;
    struct stat st {};
    ::stat(written.c_str(), &st);
    return st.st_ctim;
  };
  written = *folder / "report.docx";
  ASSERT_NO_FATAL_FAILURE(make_in(*folder, clock));
  const auto copy = inode_of(tool);
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(close_after_write(doc));
    ASSERT_EQ(document->refresh(), Refresh::Same) << i;
  }
  EXPECT_EQ(inode_of(tool), copy);
  EXPECT_EQ(*ticks, 21);
  // Other bytes of the same size, in that same tick: copied.
  { std::ofstream(doc, std::ios::binary | std::ios::trunc) << "fir5t"; }
  EXPECT_EQ(document->refresh(), Refresh::Put);
  EXPECT_EQ(read_all(tool), "fir5t");
  const auto second = inode_of(tool);
  // The same bytes saved by rename: another file, nothing copied.
  save_by_rename("fir5t");
  EXPECT_EQ(document->refresh(), Refresh::Same);
  EXPECT_EQ(inode_of(tool), second);
  EXPECT_EQ(read_all(tool), "fir5t");
  // Its own change then: copied.
  { std::ofstream(doc, std::ios::binary | std::ios::trunc) << "last!"; }
  EXPECT_EQ(document->refresh(), Refresh::Put);
  EXPECT_EQ(read_all(tool), "last!");
}

// A copy whose times vouch for it (taken once the tick moved on) is not
// even compared: a close after a write that changed nothing reads nothing.
TEST_F(PreviewDocumentTest, ACopyTheTimesVouchForIsNotCompared) {
  const auto folder = tmpfs_folder();
  if (!folder) GTEST_SKIP() << "no tmpfs apart from the temporary folder here";
  auto ticks = std::make_shared<int>(0);
  auto clock = [ticks]() -> struct timespec {
    ++*ticks;
    return far_tick();
  };
  ASSERT_NO_FATAL_FAILURE(make_in(*folder, clock));
  for (int i = 0; i < 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(close_after_write(doc));
    ASSERT_EQ(document->refresh(), Refresh::Same) << i;
  }
  // Only the first copy read the clock.
  EXPECT_EQ(*ticks, 1);
}

// On the data folder's file system the tool reads a second name of the
// document: an edit in place reaches it without a copy, a save by rename is
// followed by a name of the new file.
TEST_F(PreviewDocumentTest, ADocumentOnTheSameFileSystemIsLinked) {
  ASSERT_NO_FATAL_FAILURE(make_in(dir.path / "home"));
  EXPECT_EQ(inode_of(tool), inode_of(doc));
  { std::ofstream(doc, std::ios::binary | std::ios::trunc) << "second"; }
  EXPECT_EQ(read_all(tool), "second");
  EXPECT_EQ(document->refresh(), Refresh::Same);
  save_by_rename("third");
  EXPECT_EQ(document->refresh(), Refresh::Put);
  EXPECT_EQ(inode_of(tool), inode_of(doc));
  EXPECT_EQ(read_all(tool), "third");
}

// A name that no longer passes (a link in its place) keeps the tool on what
// it read. Its refusals are folded, also when the name is switched in a
// loop between passing and not: one line, then the count when the preview
// closes.
TEST_F(PreviewDocumentTest, ARefusedNameIsLoggedOnceThenCounted) {
  ASSERT_NO_FATAL_FAILURE(make_in(dir.path / "home"));
  mirbex::common::testing::LogCapture log("mirbex_office::watch_manager");
  const auto switch_to_link = [&] {
    fs::create_symlink("/etc/hostname", docs / ".report.link");
    fs::rename(docs / ".report.link", doc);
  };
  switch_to_link();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(document->refresh(), Refresh::Refused) << i;
  EXPECT_EQ(log.count("no longer passes"), 1) << log.text();
  EXPECT_EQ(read_all(tool), "first");
  // Switched in a loop: each round passes once and is refused once.
  for (int round = 0; round < 50; ++round) {
    save_by_rename("round " + std::to_string(round));
    ASSERT_EQ(document->refresh(), Refresh::Put) << round;
    switch_to_link();
    ASSERT_EQ(document->refresh(), Refresh::Refused) << round;
  }
  EXPECT_EQ(read_all(tool), "round 49");
  EXPECT_EQ(log.count("no longer passes"), 1) << log.text();
  EXPECT_EQ(log.count("refused again"), 0) << log.text();
  document->close();
  EXPECT_EQ(log.count("no longer passes"), 1) << log.text();
  EXPECT_EQ(log.count("refused again"), 1) << log.text();
  EXPECT_TRUE(log.contains("times=149")) << log.text();
  document.reset();
}

}  // namespace
}  // namespace office_test
