// The record of the data folder's guarded files: every change of the folder's
// top is judged as it is at the next check, and the top is listed once, not
// at every check, however much it holds.

#include "data_folder_guard/guarded_tops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mirbex/common/private_files.hpp"
#include "mirbex/common/testing/folder_listings.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/file/path_safety.hpp"

namespace guarded_tops_test {

namespace fs = std::filesystem;
using mirbex::file::detail::GuardedTops;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class GuardedTop : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    data = base / "data";
    work = base / "work";
    fs::create_directories(data);
    fs::create_directories(work);
    put(data / "data-key", "key");
    put(work / "mine.txt", "mine");
  }
  static void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Whether the process's rule takes the file at `path` for one of the data
  // folder's guarded files.
  bool guarded(const fs::path& path) const { return mirbex::file::is_guarded_file(stat_of(path), {data}); }

  mirbex::common::testing::TempDir tmp{"mirbex-guarded-tops"};
  fs::path base, data, work;
};

// Each way the top changes is judged at the next check, with no listing of
// the top after the first: names made, linked, renamed over, renamed away,
// turned into a link or a folder, and removed; a file of the user's given a
// guarded name in the top is guarded while it has it.
TEST_F(GuardedTop, EachChangeOfTheTopIsSeenWithoutListingItAgain) {
  for (int i = 0; i < 2000; ++i) put(data / ("entry-" + std::to_string(i)), "");
  fs::create_hard_link(data / "data-key", work / "key");
  mirbex::common::testing::FolderListings seen(data);
  ASSERT_TRUE(seen.watching());
  EXPECT_TRUE(guarded(work / "key"));
  EXPECT_FALSE(guarded(work / "mine.txt"));
  EXPECT_LE(seen.take(), 1);
  const auto listed = GuardedTops::process().listings();

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<fs::path, bool>> judged;  // file, guarded
  };
  const fs::path other = base / "other.txt";
  put(other, "other");
  const Step steps[] = {
      {"a temporary file of a writer",
       [&] {
         put(data / "channel-open-replies.json.5f2a.tmp", "replies");
         fs::create_hard_link(data / "channel-open-replies.json.5f2a.tmp", work / "replies");
       },
       {{work / "replies", true}}},
      {"renamed over its real name",
       [&] { fs::rename(data / "channel-open-replies.json.5f2a.tmp", data / "channel-open-replies.json"); },
       {{work / "replies", true}}},
      {"renamed away to a name not guarded",
       [&] { fs::rename(data / "channel-open-replies.json", data / "notes.json"); },
       {{work / "replies", false}}},
      {"the key replaced by a rename",
       [&] {
         put(data / "data-key.0123abcd.tmp", "new key");
         fs::rename(data / "data-key.0123abcd.tmp", data / "data-key");
         fs::create_hard_link(data / "data-key", work / "new-key");
       },
       {{work / "key", false}, {work / "new-key", true}}},
      {"a file of the user's linked in under a guarded name",
       [&] { fs::create_hard_link(work / "mine.txt", data / "revoked-sessions.1"); },
       {{work / "mine.txt", true}}},
      {"that name removed", [&] { fs::remove(data / "revoked-sessions.1"); }, {{work / "mine.txt", false}}},
      {"a guarded name made a link to the user's file",
       [&] { fs::create_symlink(other, data / "zaredo.db"); },
       {{other, false}}},
      {"a guarded name made a folder",
       [&] {
         fs::remove(data / "zaredo.db");
         fs::create_directory(data / "zaredo.db");
       },
       {{other, false}}},
      {"the database and its log made",
       [&] {
         put(data / "mirbex-backend.db", "db");
         put(data / "mirbex-backend.db-wal", "wal");
       },
       {{data / "mirbex-backend.db", true}, {data / "mirbex-backend.db-wal", true}}},
      {"the log removed",
       [&] { fs::remove(data / "mirbex-backend.db-wal"); },
       {{data / "mirbex-backend.db", true}}},
      {"many names that are not guarded",
       [&] {
         for (int i = 0; i < 2000; ++i)
           fs::rename(data / ("entry-" + std::to_string(i)), data / ("moved-" + std::to_string(i)));
       },
       {{work / "new-key", true}, {work / "mine.txt", false}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const auto& [file, expected] : step.judged) EXPECT_EQ(guarded(file), expected) << file;
  }
  EXPECT_EQ(seen.take(), 0) << "the top was listed again";
  EXPECT_EQ(GuardedTops::process().listings(), listed);
}

// Notices the kernel had to drop (more changes than its queue holds, with
// nobody reading them) make the next check list the top once again, and see
// what changed meanwhile.
TEST_F(GuardedTop, NoticesDroppedListTheTopOnceAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long queue = 0;
  limit_file >> queue;
  if (queue <= 0 || queue > 200'000) GTEST_SKIP() << "a notice queue of " << queue;
  GuardedTops tops(false);
  const auto judged = [&](const fs::path& path) {
    const auto st = stat_of(path);
    return tops.holds(data, stat_of(data), st.st_dev, st.st_ino);
  };
  EXPECT_EQ(judged(data / "data-key"), true);
  EXPECT_EQ(tops.listings(), 1u);
  for (long i = 0; i < queue + 100; ++i) {
    const mirbex::common::UniqueFd made(
        ::open((data / ("e" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
  }
  put(data / "revoked-sessions", "revoked");
  EXPECT_EQ(judged(data / "revoked-sessions"), true);
  EXPECT_EQ(judged(work / "mine.txt"), false);
  EXPECT_EQ(tops.listings(), 2u);
}

// A data folder moved away (renamed, a new one made under its path) stays
// the data folder by what it is, and so does the one now at the path; kept
// folders are bounded, the removed ones go first, and one dropped is listed
// again when it is next asked about.
TEST_F(GuardedTop, FoldersAreKeptByWhatTheyAreAndBounded) {
  fs::create_hard_link(data / "data-key", work / "old-key");
  EXPECT_TRUE(guarded(work / "old-key"));
  fs::rename(data, base / "data-before");
  fs::create_directories(data);
  put(data / "data-key", "another key");
  fs::create_hard_link(data / "data-key", work / "new-key");
  EXPECT_TRUE(guarded(work / "old-key"));
  EXPECT_TRUE(guarded(work / "new-key"));

  GuardedTops tops(false);
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < GuardedTops::kMaxFolders + 8; ++i) {
    folders.push_back(base / ("data-" + std::to_string(i)));
    fs::create_directories(folders.back());
    put(folders.back() / "data-key", "k");
  }
  const auto judged = [&](const fs::path& folder) {
    const auto st = stat_of(folder / "data-key");
    return tops.holds(folder, stat_of(folder), st.st_dev, st.st_ino);
  };
  for (const auto& folder : folders) EXPECT_EQ(judged(folder), true) << folder;
  EXPECT_EQ(tops.folders(), GuardedTops::kMaxFolders);
  const auto listed = tops.listings();
  EXPECT_EQ(judged(folders.back()), true);
  EXPECT_EQ(tops.listings(), listed);
  EXPECT_EQ(judged(folders.front()), true);
  EXPECT_EQ(tops.listings(), listed + 1);
  // Removed folders make room before any that still exists.
  for (std::size_t i = 10; i < 14; ++i) fs::remove_all(folders[i]);
  fs::create_directories(base / "data-new");
  put(base / "data-new" / "data-key", "k");
  EXPECT_EQ(judged(base / "data-new"), true);
  EXPECT_EQ(tops.folders(), GuardedTops::kMaxFolders - 3);
}

// A mount made or removed on a guarded name at the top is seen (the name
// shows the mounted file, then the one beneath it again), what the name held
// before the mount stays guarded while it is covered (a decoy mounted over
// it never frees a second name of the real file), and a mount elsewhere
// costs no listing. In a child with a mount namespace of its own (which
// needs the right to make one).
TEST_F(GuardedTop, MountsOnAGuardedNameAreSeenAndOthersCostNoListing) {
  put(data / "revoked-sessions", "revoked");
  fs::create_hard_link(data / "revoked-sessions", work / "revoked-again");
  fs::create_directories(base / "elsewhere");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    int code = 0;
    if (!guarded(data / "revoked-sessions")) code |= 1;
    const auto listed = GuardedTops::process().listings();
    if (::mount("none", (base / "elsewhere").c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(78);
    if (!guarded(data / "revoked-sessions") || GuardedTops::process().listings() != listed) code |= 2;
    if (::mount((work / "mine.txt").c_str(), (data / "revoked-sessions").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
      ::_exit(79);
    if (!guarded(work / "mine.txt")) code |= 4;
    if (!guarded(work / "revoked-again")) code |= 16;
    if (::umount((data / "revoked-sessions").c_str()) != 0) ::_exit(80);
    if (guarded(work / "mine.txt") || !guarded(data / "revoked-sessions")) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file not judged, 2: a mount elsewhere listed the top, 4: the "
                                       "mounted file not seen, 8: the one beneath not seen again, 16: the "
                                       "covered file served; 78-80: a mount failed";
}

// A forked child judges with a record of its own (the parent's lock may be
// held by a thread the child does not have) and sees what it changes; the
// parent still sees what the child changed.
TEST_F(GuardedTop, AForkedChildKeepsARecordOfItsOwn) {
  fs::create_hard_link(data / "data-key", work / "key");
  ASSERT_TRUE(guarded(work / "key"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (!guarded(work / "key")) code |= 1;
    std::error_code ec;
    fs::create_hard_link(work / "mine.txt", data / "data-key.mine", ec);
    if (ec || !guarded(work / "mine.txt")) code |= 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the key not judged, 2: a change of the child's not seen";
  EXPECT_TRUE(guarded(work / "mine.txt"));
}

}  // namespace guarded_tops_test
