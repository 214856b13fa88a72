/*
 * Tests the file cache and the Read, Write and Edit tools on real files. Each tool test works in a
 * ToolDir of its own. Tools that must know of each other's reads and writes get the same cache
 * handle; a tool built without one does no read-first or unchanged check. Many tests depend on the
 * order of their calls, because a call leaves file content or a cache entry that the next one
 * builds on. The test of file ownership needs root and forks a child to act as another user.
 */
#include "mirbex/engine_tools/file_tools.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "mirbex/engine_tools/file_cache.hpp"
#include "tools_test_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_tools;
using mirbex::engine_tools::testing::call_tool;
using mirbex::engine_tools::testing::ToolDir;

// The defaults allow 100 entries and 1 MiB, far more than the tests with a shared cache use, so no
// entry is evicted between a read and the edit that needs it.
FileCacheHandle make_cache(std::uint64_t entries = 100, std::uint64_t bytes = 1 << 20) {
  return std::make_shared<SharedFileStateCache>(engine_config::FileCacheConfig{entries, bytes, true});
}

// Moves the file's modification time by `seconds`.
void shift_mtime(const std::string& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The content stays the same, so a tool that reacts afterwards reacts to the time alone. utime
  // sets whole seconds and drops the fraction, but a shift of 5 still gives a different time.
  struct utimbuf times {
    st.st_atime, st.st_mtime + seconds
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(FileStateCacheTest, NormalisesPaths) {
  EXPECT_EQ(normalize_path("/w/./a/../b.txt"), "/w/b.txt");
  // A .. at the root has nothing to remove and is dropped, while in a relative path it is kept. In
  // a/../../x the first .. cancels a and the second one stays.
  EXPECT_EQ(normalize_path("/../x"), "/x");
  EXPECT_EQ(normalize_path("../x"), "../x");
  EXPECT_EQ(normalize_path("a/../../x"), "../x");
}

TEST(FileStateCacheTest, EvictsTheLeastRecentlyUsed) {
  // Two entries fit. The byte limit of 1000 is far off, so only the count evicts here.
  FileStateCache cache({2, 1000, true});
  cache.insert("/one", {{}, {}, "1", 1});
  cache.insert("/two", {{}, {}, "2", 1});
  // This lookup makes /one more recently used than /two, so inserting /three pushes out /two.
  // Without it /one would go.
  EXPECT_TRUE(cache.get("/one").has_value());
  cache.insert("/three", {{}, {}, "3", 1});
  EXPECT_TRUE(cache.get("/one").has_value());
  EXPECT_FALSE(cache.get("/two").has_value());
  EXPECT_TRUE(cache.get("/three").has_value());
  // A configured capacity of 0 is replaced by 100.
  EXPECT_EQ(FileStateCache({0, 10, true}).capacity(), 100u);
}

TEST(FileStateCacheTest, KeepsWithinTheByteBudget) {
  FileStateCache cache({100, 100, true});
  cache.insert("/old", {{}, {}, std::string(60, 'o'), 1});
  cache.insert("/new", {{}, {}, std::string(30, 'n'), 1});
  // 60 + 30 + 50 is 140, over the budget of 100. Dropping the oldest entry leaves 30 + 50 = 80, so
  // /new can stay.
  cache.insert("/third", {{}, {}, std::string(50, 't'), 1});
  EXPECT_FALSE(cache.get("/old").has_value());
  EXPECT_TRUE(cache.get("/new").has_value());
  EXPECT_EQ(cache.current_size(), 80u);
  // An entry larger than the whole budget is still kept, but alone: the others are dropped and the
  // size stands at 150.
  cache.insert("/huge", {{}, {}, std::string(150, 'h'), 1});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.current_size(), 150u);
  // Replacing an entry takes its old size off the total: the result is 10, not 160.
  cache.insert("/huge", {{}, {}, std::string(10, 'h'), 1});
  EXPECT_EQ(cache.current_size(), 10u);
}

TEST(ReadToolTest, NumbersLinesAndHonoursTheWindow) {
  ToolDir dir;
  const auto file = dir.write("abc.txt", "a\nb\r\nc\n");
  const ReadTool read;
  // The number is right-aligned in six columns and followed by a tab. The \r before a line feed is
  // dropped, and the final line feed does not start a fourth line.
  EXPECT_EQ(call_tool(read, {{"file_path", file}}), ToolOutput::success("     1\ta\n     2\tb\n     3\tc"));
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"offset", 1}, {"limit", 1}}),
            ToolOutput::success("     2\tb"));
  // A negative offset and a fractional limit are ignored, not reported, so the read starts at the
  // first line. The eight characters compared are the padded number, the tab and the a.
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"offset", -1}, {"limit", 1.5}}).content.substr(0, 8),
            "     1\ta");
  // A limit of 0 means no lines, not no limit. An offset past the end is no error either.
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"limit", 0}}), ToolOutput::success(""));
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"offset", 9}}), ToolOutput::success(""));
  // In 64 bits, offset plus limit wraps around here: 2 + (2^64 - 1) gives 1. A window end computed
  // that way would lie before its start and lose the last line.
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"offset", 2}, {"limit", std::uint64_t(-1)}}),
            ToolOutput::success("     3\tc"));
  EXPECT_EQ(call_tool(read, Json::object()), ToolOutput::failure("Missing required parameter: file_path"));
  const auto missing = dir.str("nope");
  EXPECT_EQ(call_tool(read, {{"file_path", missing}}),
            ToolOutput::failure("Failed to read file " + missing + ": No such file or directory"));
  EXPECT_EQ(call_tool(read, {{"file_path", dir.str()}}),
            ToolOutput::failure("Failed to read file " + dir.str() + ": Is a directory"));
}

TEST(ReadToolTest, LongNumbersAndInvalidUtf8AndNoFinalLineFeed) {
  ToolDir dir;
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "x\n";
  const auto file = dir.write("many.txt", many);
  // 1000000 has seven digits, one more than the column holds. The number is printed whole and
  // pushes the tab to the right.
  EXPECT_EQ(call_tool(ReadTool(), {{"file_path", file}, {"offset", 999999}}),
            ToolOutput::success("1000000\tx"));
  // The bytes FF and FE never occur in UTF-8. Each becomes one replacement character and the text
  // after them is kept.
  const auto bad = dir.write("bad.txt", "ok\n\xFF\xFEtail");
  EXPECT_EQ(call_tool(ReadTool(), {{"file_path", bad}}).content, "     1\tok\n     2\t\uFFFD\uFFFDtail");
}

TEST(ReadToolTest, DetectsBinaryInTheFirst8192Bytes) {
  ToolDir dir;
  // Index 8191 is the last byte examined and 8192 the first one that is not, so the two files put
  // the zero byte on either side of the limit.
  std::string at_8191(9000, 'a');
  at_8191[8191] = '\0';
  std::string at_8192(9000, 'a');
  at_8192[8192] = '\0';
  // The notice gives the size of the whole file, not of the examined part, and counts as a
  // success.
  EXPECT_EQ(call_tool(ReadTool(), {{"file_path", dir.write("b1", at_8191)}}),
            ToolOutput::success("(binary file, 9000 bytes)"));
  const auto text = call_tool(ReadTool(), {{"file_path", dir.write("b2", at_8192)}});
  EXPECT_TRUE(text.content.starts_with("     1\taaa")) << text.content.substr(0, 20);
}

TEST(ReadToolTest, RepeatedIdenticalReadGetsTheUnchangedNotice) {
  ToolDir dir;
  const auto file = dir.write("f.txt", "one\ntwo\n");
  const auto cache = make_cache();
  const ReadTool read(cache);
  EXPECT_EQ(call_tool(read, {{"file_path", file}}).content, "     1\tone\n     2\ttwo");
  EXPECT_EQ(call_tool(read, {{"file_path", file}}), ToolOutput::success(kFileUnchangedNotice));
  // A different window returns content although the file is unchanged. It also becomes the window
  // that the next call is compared with, so repeating it gets the notice.
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"limit", 1}}).content, "     1\tone");
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"limit", 1}}).content, kFileUnchangedNotice);
  shift_mtime(file, 5);
  // Same window and same text as before: the changed time alone brings the content back.
  EXPECT_EQ(call_tool(read, {{"file_path", file}, {"limit", 1}}).content, "     1\tone");
  // Without a cache the content always comes back.
  EXPECT_EQ(call_tool(ReadTool(), {{"file_path", file}}).content, "     1\tone\n     2\ttwo");
  // The second call would get the notice if tool objects without a cache shared any record of past
  // reads.
  EXPECT_EQ(call_tool(ReadTool(), {{"file_path", file}}).content, "     1\tone\n     2\ttwo");
}

TEST(ReadToolTest, RelativePathsResolveAgainstTheAgentsDirectory) {
  ToolDir dir;
  dir.write("sub/rel.txt", "here\n");
  // The null handle leaves out the cache, so only the directory is under test.
  const ReadTool read(nullptr, dir.path());
  EXPECT_EQ(call_tool(read, {{"file_path", "sub/rel.txt"}}), ToolOutput::success("     1\there"));
}

TEST(WriteToolTest, CreatesThenUpdatesAndCountsLines) {
  ToolDir dir;
  // The two folders are not there yet, so the first write has to create both levels.
  const auto file = dir.str("deep/er/new.txt");
  const WriteTool write;
  EXPECT_EQ(call_tool(write, {{"file_path", file}, {"content", "a\nb\n"}}),
            ToolOutput::success("Created " + file + " (2 lines)"));
  EXPECT_EQ(dir.read("deep/er/new.txt"), "a\nb\n");
  // The file exists from here on, so the text changes from Created to Updated, even when the
  // content is empty.
  EXPECT_EQ(call_tool(write, {{"file_path", file}, {"content", ""}}),
            ToolOutput::success("Updated " + file + " (0 lines)"));
  EXPECT_EQ(call_tool(write, {{"file_path", file}, {"content", "x"}}),
            ToolOutput::success("Updated " + file + " (1 lines)"));
  EXPECT_EQ(call_tool(write, {{"file_path", file}}),
            ToolOutput::failure("Missing required parameter: content"));
  EXPECT_EQ(call_tool(write, {{"content", "x"}}),
            ToolOutput::failure("Missing required parameter: file_path"));
  // Nothing is left behind beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "deep/er"), {}), 1);
}

TEST(WriteToolTest, AFolderAtThePathFailsBothWays) {
  ToolDir dir;
  std::filesystem::create_directories(dir.path() / "folder");
  // A file cannot be renamed over a folder, and a folder cannot be opened for writing, so the
  // fallback fails as well as the rename.
  const auto out = call_tool(WriteTool(), {{"file_path", dir.str("folder")}, {"content", "x"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(out.content.starts_with("Failed to write file: ")) << out.content;
}

// Two writers of one path at once each use a temporary file of their own:
// the file ends with one writer's whole content, never a mix.
TEST(WriteToolTest, ConcurrentWritersNeverShareATemporaryFile) {
  ToolDir dir;
  const auto file = dir.str("shared.txt");
  const WriteTool write;
  // Large contents lengthen the time in which the two writes can overlap, and the 20 rounds repeat
  // the chance.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  for (int round = 0; round < 20; ++round) {
    ToolOutput out1, out2;
    // Both threads call run on the same tool object. It has no cache here, so the file is the only
    // thing they both change.
    std::thread t1([&] { out1 = write.run({{"file_path", file}, {"content", a}}); });
    std::thread t2([&] { out2 = write.run({{"file_path", file}, {"content", b}}); });
    t1.join();
    t2.join();
    // Checked after both joins, because each output is written by its thread.
    ASSERT_FALSE(out1.is_error) << out1.content;
    ASSERT_FALSE(out2.is_error) << out2.content;
    const std::string got = dir.read("shared.txt");
    ASSERT_TRUE(got == a || got == b) << "round " << round << " size " << got.size();
  }
  // One entry after 40 writes shows that each temporary file was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(EditToolTest, ReplacesUniqueOrAllOccurrences) {
  ToolDir dir;
  const EditTool edit;
  const auto file = dir.write("e.txt", "abab");
  // "ab" occurs twice in "abab". The refusal leaves the file as it was, which the next call relies
  // on to replace both.
  EXPECT_EQ(call_tool(edit, {{"file_path", file}, {"old_string", "ab"}, {"new_string", "x"}}),
            ToolOutput::failure("Multiple matches found (2). Use replace_all or provide more context."));
  EXPECT_EQ(
      call_tool(edit,
                {{"file_path", file}, {"old_string", "ab"}, {"new_string", "x"}, {"replace_all", true}}),
      ToolOutput::success("Edited " + file + ": replaced 2 occurrence(s)"));
  EXPECT_EQ(dir.read("e.txt"), "xx");
  const auto aaa = dir.write("aaa.txt", "aaa");
  // Matches do not overlap: in "aaa" the first "aa" is taken and the search goes on after it, so
  // the count is 1 and the file becomes "ba".
  EXPECT_EQ(call_tool(edit, {{"file_path", aaa}, {"old_string", "aa"}, {"new_string", "b"}}).content,
            "Edited " + aaa + ": replaced 1 occurrence(s)");
  EXPECT_EQ(dir.read("aaa.txt"), "ba");
  EXPECT_EQ(call_tool(edit, {{"file_path", aaa}, {"old_string", "zz"}, {"new_string", "b"}}),
            ToolOutput::failure("old_string not found in file"));
  // The file now holds "ba". An empty string matches before each character and at the end, which
  // makes 3.
  EXPECT_EQ(call_tool(edit, {{"file_path", aaa}, {"old_string", ""}, {"new_string", "b"}}).content,
            "Multiple matches found (3). Use replace_all or provide more context.");
  const auto empty = dir.write("empty.txt", "");
  // In an empty file the empty string matches exactly once, so this edit is unique and fills the
  // file.
  EXPECT_FALSE(call_tool(edit, {{"file_path", empty}, {"old_string", ""}, {"new_string", "new"}}).is_error);
  EXPECT_EQ(dir.read("empty.txt"), "new");
  // "b" does occur in the file, so the failure comes from the missing argument alone.
  EXPECT_EQ(call_tool(edit, {{"file_path", aaa}, {"old_string", "b"}}),
            ToolOutput::failure("Missing required parameter: new_string"));
  const auto crlf = dir.write("crlf.txt", "one\r\ntwo\r\n");
  // Edit compares the bytes of the file, including the \r that Read leaves out of its output. Text
  // taken from that output across a CRLF line end is therefore not found.
  EXPECT_EQ(call_tool(edit, {{"file_path", crlf}, {"old_string", "one\ntwo"}, {"new_string", "x"}}).content,
            "old_string not found in file");
}

TEST(EditToolTest, KeepsThePermissionBits) {
  ToolDir dir;
  const auto file = dir.write("run.sh", "echo a\n");
  // A newly created file normally has no execute bits, so finding 0750 afterwards shows that the
  // mode was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
  EXPECT_FALSE(
      call_tool(EditTool(), {{"file_path", file}, {"old_string", "a"}, {"new_string", "b"}}).is_error);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.read("run.sh"), "echo b\n");
}

// lstat describes a link itself, where stat would follow it and S_ISLNK could not hold. The
// function returns a value, so it uses EXPECT, as ASSERT needs a void function; after a failure
// the struct is still zeroed.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Through symbolic links (relative, chained, from another folder) and hard
// links, Edit changes the file the path names: links stay links, hard links
// stay one file, and the mode is kept.
TEST(EditToolTest, EditsTheFileThePathNamesAndKeepsItTheSameFile) {
  ToolDir dir;
  const EditTool edit;
  const auto real = dir.write("real.txt", "old text\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_directories(dir.path() / "sub");
  std::filesystem::create_symlink("real.txt", dir.path() / "link.txt");
  // A relative target is read from the folder that holds the link, hence the ../ here. The chain
  // runs from chain.txt through link.txt to real.txt.
  std::filesystem::create_symlink("../link.txt", dir.path() / "sub" / "chain.txt");
  ASSERT_EQ(::link(real.c_str(), dir.str("hard.txt").c_str()), 0);
  // The inode number identifies the file. Renaming a new file over real.txt would change it and
  // leave hard.txt with the old text.
  const ino_t inode = stat_of(real).st_ino;
  // The cases must run in this order: each one looks for the word that the one before it wrote,
  // from old through first and second to third.
  const struct {
    const char* name;
    const char* from;
    const char* to;
  } cases[] = {
      {"link.txt", "old", "first"}, {"sub/chain.txt", "first", "second"}, {"hard.txt", "second", "third"}};
  for (const auto& c : cases) {
    EXPECT_EQ(call_tool(edit, {{"file_path", dir.str(c.name)}, {"old_string", c.from}, {"new_string", c.to}}),
              ToolOutput::success("Edited " + dir.str(c.name) + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(dir.read("real.txt"), std::string(c.to) + " text\n") << c.name;
    EXPECT_EQ(dir.read("hard.txt"), std::string(c.to) + " text\n") << c.name;
    EXPECT_TRUE(S_ISLNK(stat_of(dir.str("link.txt")).st_mode)) << c.name;
    EXPECT_TRUE(S_ISLNK(stat_of(dir.str("sub/chain.txt")).st_mode)) << c.name;
    const auto st = stat_of(real);
    EXPECT_EQ(st.st_ino, inode) << c.name;
    // The two names are real.txt and hard.txt; symbolic links do not count.
    EXPECT_EQ(st.st_nlink, 2u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
  }
}

// Runs `body` in a child process that dropped to the user nobody; what it
// said, or nothing when the test does not run as root (only root can switch
// users).
std::optional<std::string> as_user_nobody(const std::function<ToolOutput()>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return std::nullopt;
  // The entry lives in static storage that a later lookup may overwrite, so the ids are copied
  // out.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // Dropping root cannot be undone, so it happens in a child and the test process keeps its
  // rights.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The order matters: changing the groups needs root, so setuid comes last. Clearing the
    // supplementary groups keeps root's own from granting access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
    // copied from the test process.
    const ToolOutput said = body();
    const std::string text = (said.is_error ? "error: " : "ok: ") + said.content;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The loop ends only when all write ends are closed, which is why the parent closes its own
  // first. Reading before waitpid keeps a child with a long text from blocking on a full pipe
  // while the parent waits for it.
  for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 2 means that the switch of user failed, and a child killed by a signal did not exit
  // normally. Both give a text without the "ok: " the callers expect.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// The owner and group of a file are kept whoever edits it: root editing
// another user's file, or a user who may write a file but not its folder
// (the file is rewritten in place), or not give it its owner.
TEST(EditToolTest, KeepsTheOwnerAndEditsFilesInFoldersThatCannotBeWritten) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to act as another user";
  ToolDir dir;
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);  // root's folder, which nobody may enter but not write
  const EditTool edit;

  // Root edits nobody's file: it stays nobody's.
  const auto theirs = dir.write("theirs.txt", "alpha\n");
  ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // With 0600 only the owner and root can open the file, so the later edit as nobody also depends
  // on the owner having been kept.
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  EXPECT_FALSE(
      call_tool(edit, {{"file_path", theirs}, {"old_string", "alpha"}, {"new_string", "beta"}}).is_error);
  EXPECT_EQ(dir.read("theirs.txt"), "beta\n");
  EXPECT_EQ(stat_of(theirs).st_uid, nobody->pw_uid);
  EXPECT_EQ(stat_of(theirs).st_gid, nobody->pw_gid);
  EXPECT_EQ(stat_of(theirs).st_mode & 07777, 0600u);

  // nobody edits its file in root's folder.
  EXPECT_EQ(as_user_nobody([&] {
              // The child writes to the real file, but its memory is a copy: only the returned
              // text reaches the test, through the pipe.
              return edit.run({{"file_path", theirs}, {"old_string", "beta"}, {"new_string", "gamma"}});
            }),
            "ok: Edited " + theirs + ": replaced 1 occurrence(s)");
  EXPECT_EQ(dir.read("theirs.txt"), "gamma\n");

  // nobody edits root's file, writable to all, in a folder nobody may write:
  // a replace would make the file nobody's.
  std::filesystem::create_directories(dir.path() / "open");
  // In this folder nobody may create files, but the sticky bit bars it from renaming over or
  // removing a file that belongs to root.
  ASSERT_EQ(::chmod(dir.str("open").c_str(), 01777), 0);
  const auto roots = dir.write("open/roots.txt", "delta\n");
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  EXPECT_EQ(as_user_nobody([&] {
              return edit.run({{"file_path", roots}, {"old_string", "delta"}, {"new_string", "epsilon"}});
            }),
            "ok: Edited " + roots + ": replaced 1 occurrence(s)");
  EXPECT_EQ(dir.read("open/roots.txt"), "epsilon\n");
  EXPECT_EQ(stat_of(roots).st_uid, 0u);
  EXPECT_EQ(stat_of(roots).st_mode & 07777, 0666u);
  // Nothing was left beside the files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "open"), {}), 1);
}

TEST(EditToolTest, ReadFirstRuleWithACache) {
  ToolDir dir;
  const auto cache = make_cache();
  const EditTool edit(cache);
  const ReadTool read(cache);
  const auto file = dir.write("c.txt", "one\ntwo\n");
  // Kept in a variable because the same edit is tried before and after the read.
  const Json change{{"file_path", file}, {"old_string", "two"}, {"new_string", "2"}};
  EXPECT_EQ(call_tool(edit, change),
            ToolOutput::failure(
                "You must Read " + file +
                " before editing. Use the Read tool first so the file content is loaded into context."));
  // Reading a part is enough: only the first line is returned here, yet the edit of the second
  // line is then allowed.
  call_tool(read, {{"file_path", file}, {"limit", 1}});
  EXPECT_FALSE(call_tool(edit, change).is_error);
  // A second edit needs no new read.
  EXPECT_FALSE(call_tool(edit, {{"file_path", file}, {"old_string", "one"}, {"new_string", "1"}}).is_error);
  // An edit records the file's new time, which is why the second edit passed. A time set from
  // outside differs from the recorded one and blocks the next edit until a new read.
  shift_mtime(file, 5);
  EXPECT_EQ(
      call_tool(edit, {{"file_path", file}, {"old_string", "1"}, {"new_string", "one"}}),
      ToolOutput::failure("File " + file +
                          " has been modified externally since last read. Read the file again to see the "
                          "current content before editing."));
  call_tool(read, {{"file_path", file}});
  EXPECT_FALSE(call_tool(edit, {{"file_path", file}, {"old_string", "1"}, {"new_string", "one"}}).is_error);
}

TEST(WriteToolTest, AWriteIsRecordedForEditAndRead) {
  ToolDir dir;
  const auto cache = make_cache();
  const auto file = dir.str("w.txt");
  EXPECT_FALSE(call_tool(WriteTool(cache), {{"file_path", file}, {"content", "a\r\nb\n"}}).is_error);
  // Nothing has been read yet: the write alone made the entry, and it counts as a read of the
  // whole file.
  EXPECT_EQ(call_tool(ReadTool(cache), {{"file_path", file}}).content, kFileUnchangedNotice);
  // Another window than the recorded one, so the content comes back, without a notice.
  EXPECT_EQ(call_tool(ReadTool(cache), {{"file_path", file}, {"offset", 1}}).content, "     2\tb");
  EXPECT_FALSE(
      call_tool(EditTool(cache), {{"file_path", file}, {"old_string", "b"}, {"new_string", "c"}}).is_error);
}

}  // namespace
