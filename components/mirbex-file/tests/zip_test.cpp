// Zip archives written by the file service: read back by our reader and by
// Python's zipfile, refused names and duplicates, and cancelling mid-way.

#include "mirbex/package/zip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/file/service.hpp"

namespace zip_test {

namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::file::ZipEntry;

// Runs the file service's zip jobs to their end on real files and judges them by what is left on
// disk. The fixture gives each test a fresh folder as the service's root, and archives are read
// back as raw bytes and parsed from memory. Success is a value of true, a cancelled job is a value
// of false, and a refusal is an error with a text and a kind. Beyond the result, the tests check
// that an unfinished job leaves nothing under the target name that was not there before.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Zip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp path is resolved first, so the paths built from root, also those expected inside
    // error texts, contain no links of the system's temp folder.
    root = fs::canonical(tmp.path);
    service = std::make_unique<mirbex::file::FileService>(nullptr, mirbex::file::Roots{root});
  }
  // Declared before the service, so it is destroyed after it and the folder outlives its user.
  mirbex::common::testing::TempDir tmp{"mirbex-file-zip"};
  fs::path root;
  std::unique_ptr<mirbex::file::FileService> service;
};

TEST_F(Zip, EntriesInOrderReadBackByTwoReaders) {
  // The stream is a temporary: it is flushed and closed at the end of the statement, before the
  // job reads the file.
  std::ofstream(root / "src.txt") << std::string(100000, 'q');
  fs::create_symlink(root / "src.txt", root / "link.txt");
  const auto target = root / "out.zip";
  // An entry carries either its content inline or, with nullopt there, a source path. An empty
  // inline string is still content, so "empty" becomes a member of zero bytes instead of a lookup
  // of the path "".
  auto written = run_to_end(service->create_zip(
      target.string(),
      {ZipEntry{"a.txt", "hello", ""}, ZipEntry{"dir/b.txt", std::nullopt, (root / "src.txt").string()},
       ZipEntry{"empty", std::string(), ""},
       ZipEntry{"via-link.txt", std::nullopt, (root / "link.txt").string()}},
      std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_TRUE(*written);
  const auto bytes = read_all(target);
  auto dir = mirbex::package::read_directory(bytes, {64 * 1024 * 1024, 100});
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(dir->entries().size(), 4u);
  EXPECT_EQ(dir->entries()[0].name, "a.txt");
  // Method 8 is deflate in the zip format, used here even for five bytes. The mode 0100644 is a
  // regular file with rw-r--r--.
  EXPECT_EQ(dir->entries()[0].method, 8);
  EXPECT_EQ(dir->entries()[0].unix_mode(), 0100644);
  EXPECT_EQ(dir->read_entry(dir->entries()[0], 1000).value(), "hello");
  EXPECT_EQ(dir->read_entry(dir->entries()[1], 200000).value(), std::string(100000, 'q'));
  EXPECT_EQ(dir->read_entry(dir->entries()[2], 10).value(), "");
  EXPECT_EQ(dir->read_entry(dir->entries()[3], 200000).value(), std::string(100000, 'q'));
  // testzip() returns None when every member's checksum holds, so the expression is False and
  // Python exits with 0. A bad member or a different name order makes it True, which exits with 1.
  const std::string check =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "sys.exit(z.testzip() is not None or z.namelist()!=['a.txt','dir/b.txt','empty','via-link.txt'])\" '" +
      target.string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // An empty list is a valid empty archive.
  EXPECT_TRUE(run_to_end(service->create_zip((root / "none.zip").string(), {}, std::nullopt)).value());
  // 22 bytes is the end-of-central-directory record alone, without a comment.
  EXPECT_EQ(read_all(root / "none.zip").size(), 22u);
}

TEST_F(Zip, RefusalsLeaveNoArchive) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string text;
  };
  fs::create_directories(root / "folder");
  // Each text is compared as a prefix, since the duplicate-name message goes on with a cause that
  // is not pinned here. The duplicate is found when its second entry is started, so that job fails
  // after work on the archive has begun.
  const Case cases[] = {
      {"duplicate names",
       {ZipEntry{"a", "1", ""}, ZipEntry{"a", "2", ""}},
       "ZIP: failed to start entry 'a': "},
      {"a folder as source",
       {ZipEntry{"f", std::nullopt, (root / "folder").string()}},
       "ZIP: source '" + (root / "folder").string() + "' is a directory; only files can be archived"},
      {"absolute name",
       {ZipEntry{"/etc/x", "1", ""}},
       "entry name '/etc/x' contains invalid traversal patterns"},
      {"climbing name",
       {ZipEntry{"a/../../x", "1", ""}},
       "entry name 'a/../../x' contains invalid traversal patterns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = root / "bad.zip";
    auto result = run_to_end(service->create_zip(target.string(), c.entries, std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with(c.text)) << result.error().text();
    EXPECT_FALSE(fs::exists(target));
  }
  // A source outside the roots is refused before anything is written.
  auto outside = run_to_end(service->create_zip((root / "o.zip").string(),
                                                {ZipEntry{"p", std::nullopt, "/etc/passwd"}}, std::nullopt));
  EXPECT_EQ(outside.error().kind, mirbex::file::FileError::Kind::PathOutsideSandbox);
  EXPECT_FALSE(fs::exists(root / "o.zip"));
}

// The archive replaces its name only once it is finished: a job that fails
// leaves the file that was there, and a finished one changes no other name
// of it.
TEST_F(Zip, TheTargetIsReplacedOnlyWhenFinished) {
  const auto target = root / "keep.zip";
  std::ofstream(target) << "before";
  // The hard link shares the old file's inode. Writing into the target in place would change
  // second-name too; putting a new file under the target's name leaves it reading "before".
  fs::create_hard_link(target, root / "second-name");
  auto failed = run_to_end(
      service->create_zip(target.string(), {ZipEntry{"a", "1", ""}, ZipEntry{"a", "2", ""}}, std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(read_all(target), "before");
  auto written = run_to_end(service->create_zip(target.string(), {ZipEntry{"a", "1", ""}}, std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_NE(read_all(target), "before");
  EXPECT_EQ(read_all(root / "second-name"), "before");
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(Zip, CancellingARunningJobLeavesNoFile) {
  std::vector<ZipEntry> entries;
  std::string chunk(1 << 20, '\0');
  // Fills the chunk with varied bytes, as a run of equal ones would shrink to almost nothing. For
  // i = 1 the shifted product is 324027, whose low byte is 187.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761U) >> 13);
  // A hundred entries of 1 MiB each keep the job busy long enough to be caught while it is
  // writing.
  for (int i = 0; i < 100; ++i) entries.push_back(ZipEntry{"e" + std::to_string(i), chunk, ""});
  const auto target = root / "big.zip";
  mirbex::common::async::Runtime runtime(2);
  // block_on holds its caller until the job ends, so it gets a thread of its own and the test
  // thread stays free to watch and cancel. The future is declared after the runtime and the
  // entries: if an assertion returns early, its destructor waits for the job while both still
  // exist.
  auto job = std::async(std::launch::async, [&] {
    return runtime.block_on(service->create_zip(target.string(), entries, std::string("job-1")));
  });
  // The archive grows beside its name until it is finished.
  const auto pending = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename().string().starts_with(".mirbex-zip.")) found.push_back(entry.path());
    return found;
  };
  // Waits for bytes on disk, so that the cancel meets a job already writing and not one yet to
  // start.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    const auto found = pending();
    std::error_code ec;
    return found.size() == 1 && fs::file_size(found[0], ec) > 0;
  }));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(service->cancel_zip("job-1"));
  EXPECT_FALSE(service->cancel_zip("job-1"));  // a second cancel finds nothing
  const auto result = job.get();
  // Cancelling is no error: the result holds a value, and that value is false.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(service->cancel_zip("never"));
}

// Members beside plain ones, whose folder the request holds: each that the
// held folder cannot answer for alone is refused as the whole road refuses
// it (in its own field), and nothing is written; a link that stays inside
// the roots is archived as the file it names.
TEST_F(Zip, MembersOfAHeldFolderAreJudgedAsTheWholeRoadJudgesThem) {
  const auto ws = root / "ws" / "a" / "b";
  const auto data = root / "data";
  // A sibling of the root, so it lies outside the roots; the process id keeps parallel runs apart.
  const auto outside = fs::canonical(tmp.path).parent_path() / ("zip-outside-" + std::to_string(::getpid()));
  fs::create_directories(ws);
  fs::create_directories(data);
  fs::create_directories(outside);
  std::ofstream(data / "data-key") << "key";
  std::ofstream(data / "mirbex-backend.db") << "db";
  std::ofstream(outside / "secret") << "s";
  std::ofstream(ws / "plain.txt") << "plain";
  std::ofstream(ws / "other.txt") << "other";
  // A hard link is no symlink to resolve: its path lies plainly inside ws, and only the file
  // behind it shows that it is the data key.
  fs::create_hard_link(data / "data-key", ws / "key-again");
  fs::create_symlink(outside / "secret", ws / "out-link");
  fs::create_symlink(data / "mirbex-backend.db", ws / "db-link");
  fs::create_symlink(ws / "other.txt", ws / "in-link");
  mirbex::file::Roots roots{root};
  // The data folder lies under the root yet is shut out, so being below a root is not enough. The
  // fixture's own service has no such exclusion, hence a second one.
  roots.excluded = {data};
  mirbex::file::FileService guarded(nullptr, roots);
  const auto plain = ZipEntry{"plain", std::nullopt, (ws / "plain.txt").string()};
  const auto other = ZipEntry{"other", std::nullopt, (ws / "other.txt").string()};
  struct Case {
    const char* name;
    fs::path member;
  };
  const Case refused[] = {
      {"a second name of the data key", ws / "key-again"},
      {"a link leaving the roots", ws / "out-link"},
      {"a link into the data folder", ws / "db-link"},
      {"a file of the data folder", data / "mirbex-backend.db"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto target = ws / "bad.zip";
    auto result = run_to_end(guarded.create_zip(
        target.string(), {plain, ZipEntry{"m", std::nullopt, c.member.string()}, other}, std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, mirbex::file::FileError::Kind::PathOutsideSandbox)
        << result.error().text();
    EXPECT_EQ(result.error().field, "files[1].file_path");
    EXPECT_FALSE(fs::exists(target));
  }
  // A file asked for as a folder: the system's refusal, as before.
  for (const auto* asked : {"plain.txt/", "plain.txt/."}) {
    SCOPED_TRACE(asked);
    auto result = run_to_end(guarded.create_zip((ws / "bad.zip").string(),
                                                {plain, ZipEntry{"m", std::nullopt, (ws / asked).string()}},
                                                std::nullopt));
    // A trailing slash or "/." makes the system look plain.txt up as a folder. The path is inside
    // the roots, so the kind is BadRequest and not PathOutsideSandbox.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, mirbex::file::FileError::Kind::BadRequest) << result.error().text();
    EXPECT_NE(result.error().text().find("Not a directory"), std::string::npos) << result.error().text();
  }
  const auto target = ws / "good.zip";
  auto written = run_to_end(guarded.create_zip(
      target.string(), {plain, ZipEntry{"in", std::nullopt, (ws / "in-link").string()}, other},
      std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().text();
  const auto bytes = read_all(target);
  auto dir = mirbex::package::read_directory(bytes, {1024 * 1024, 10});
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(dir->entries().size(), 3u);
  EXPECT_EQ(dir->read_entry(dir->entries()[0], 100).value(), "plain");
  // "in" holds the bytes of other.txt, the link's target, and keeps its place between the two
  // plain entries.
  EXPECT_EQ(dir->read_entry(dir->entries()[1], 100).value(), "other");
  EXPECT_EQ(dir->read_entry(dir->entries()[2], 100).value(), "other");
  // This folder is not under root, so it is removed by hand.
  fs::remove_all(outside);
}

}  // namespace zip_test
