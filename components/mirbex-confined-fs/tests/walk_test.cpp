/*
 * Checks how a Root is opened, how it walks a request through links, ".." and folders that change
 * meanwhile, and how real paths are derived from handles. Tests that care about content go through
 * read_all, while those that need raw components or the step count call resolve directly. The
 * SwapRace tests open the Root first and then install a probe, which alters the tree when the walk
 * is about to open a certain name. They and the link table run with openat2 and with plain openat,
 * and the outcome must be the same.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mirbex/confined_fs/real_path.hpp"
#include "mirbex/confined_fs/root.hpp"
#include "tree_fixture.hpp"

namespace mirbex::confined_fs {
namespace {

using testing::ProbeScope;
using testing::read_all;
using testing::TreeFixture;

TEST(RootOpen, TakesOnlyTheRealPathOfAFolder) {
  TreeFixture tree;
  tree.write("file.txt", "x");
  // The link stands beside the root and leads to it, so what is refused below is the link and not
  // the folder behind it.
  ASSERT_EQ(::symlink(tree.root().c_str(), (tree.base() / "root-link").c_str()), 0);

  EXPECT_TRUE(Root::open_verified(tree.root_text()).has_value());
  EXPECT_EQ(Root::open_verified((tree.base() / "root-link").string()).error(), FsRefusal::NotFound);
  // This text and the next two name the right folder, but not in the spelling of its real path.
  // The text itself has to match.
  EXPECT_EQ(Root::open_verified(tree.root_text() + "/").error(), FsRefusal::NotFound);
  EXPECT_EQ(Root::open_verified(tree.base().string() + "//root").error(), FsRefusal::NotFound);
  EXPECT_EQ(Root::open_verified(tree.base().string() + "/outside/../root").error(), FsRefusal::NotFound);
  EXPECT_EQ(Root::open_verified(tree.root_text() + "/missing").error(), FsRefusal::NotFound);
  EXPECT_EQ(Root::open_verified(tree.root_text() + "/file.txt").error(), FsRefusal::NotFound);
  EXPECT_EQ(Root::open_verified("relative/path").error(), FsRefusal::NotFound);
  // Read as a C string this would end at the NUL and name /tmp, so the NUL has to be noticed
  // before the path reaches the system.
  EXPECT_EQ(Root::open_verified(std::string("/tmp\0x", 6)).error(), FsRefusal::NotFound);
}

TEST(RootOpen, RefusesARootWhoseParentBecameALink) {
  TreeFixture tree;
  const auto inner = tree.root() / "inner";
  std::filesystem::create_directory(inner);
  // Taken while the path is still real. After the swap the same text reaches the same folder, but
  // by way of a link in the middle, which a check of the last component alone would miss.
  const std::string inner_text = inner.string();
  std::filesystem::rename(tree.root(), tree.base() / "moved");
  ASSERT_EQ(::symlink((tree.base() / "moved").c_str(), tree.root().c_str()), 0);
  EXPECT_EQ(Root::open_verified(inner_text).error(), FsRefusal::NotFound);
}

struct LinkCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* request;
  std::optional<std::string> content;  // none: NotFound
};

class LinkPositions : public ::testing::TestWithParam<LinkCase> {};

// One tree with links in every position of a path: first, middle and last
// component, chains, loops, absolute targets in and out of the root.
TEST_P(LinkPositions, ResolveWithinTheRootOnly) {
  TreeFixture tree;
  tree.write("docs/release/notes.txt", "notes");
  tree.write("docs/a.txt", "a");
  tree.write(".hidden/h.txt", "hidden");
  tree.link("first", "docs");
  tree.link("docs/latest", "release");
  tree.link("docs/release-link", "release/notes.txt");
  // Climbs from docs to the root and comes down again, so it never leaves. The next link goes one
  // ".." further, and that takes it outside.
  tree.link("docs/up", "../docs/a.txt");
  tree.link("docs/climb", "../../outside/secret.txt");
  tree.link("docs/far", "../../../../../../../../etc/hostname");
  tree.link("docs/abs-in", tree.root_text() + "/docs/a.txt");
  tree.link("docs/abs-out", (tree.outside() / "secret.txt").string());
  // Begins with the same characters as the root's path but names a sibling. A match on the text
  // counts only if it ends at a slash or at the end.
  tree.link("docs/abs-prefix", tree.root_text() + "x/a.txt");
  // Leads to the root itself with nothing left over, so the rest of a request, such as docs/a.txt,
  // goes on from there.
  tree.link("docs/abs-root", tree.root_text());
  // The file exists inside the root, yet a link may not reach a dot name that a request could not
  // ask for.
  tree.link("docs/to-hidden", "../.hidden/h.txt");
  tree.link("docs/dot-dot", "./../docs/./a.txt");
  tree.link("docs/loop-a", "loop-b");
  tree.link("docs/loop-b", "loop-a");
  tree.link("docs/self", "self");
  tree.link("docs/broken", "missing");
  tree.link("docs/long", std::string(1100, 'l'));
  // The slash at the end adds an empty component, which the walk passes over.
  tree.link("docs/dir-end", "release/");
  tree.link("outside-dir", "../outside");
  const auto& c = GetParam();
  const Root root = tree.open();
  // Both ways use the same tree and the same Root, so a different answer could come only from the
  // way of opening.
  for (const bool plain : testing::kBothOpenWays) {
    testing::PlainOpenScope open_way(plain);
    const auto got = read_all(root, c.request);
    if (c.content) {
      ASSERT_TRUE(got.has_value()) << c.request << " plain=" << plain;
      EXPECT_EQ(*got, *c.content);
    } else {
      // The message is built only when the assertion fails, which is when `got` holds a value, so
      // `*got` is valid there.
      ASSERT_FALSE(got.has_value()) << c.request << " plain=" << plain << " gave " << *got;
      // Outside, hidden, looping and broken targets share one refusal, so the caller can't tell
      // which it was.
      EXPECT_EQ(got.error(), FsRefusal::NotFound);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkPositions,
    ::testing::Values(
        LinkCase{"first", "first/a.txt", "a"}, LinkCase{"middle", "docs/latest/notes.txt", "notes"},
        LinkCase{"last", "docs/release-link", "notes"}, LinkCase{"up_inside", "docs/up", "a"},
        LinkCase{"climb_out", "docs/climb", std::nullopt}, LinkCase{"far_out", "docs/far", std::nullopt},
        LinkCase{"absolute_inside", "docs/abs-in", "a"},
        LinkCase{"absolute_outside", "docs/abs-out", std::nullopt},
        LinkCase{"absolute_lookalike", "docs/abs-prefix", std::nullopt},
        LinkCase{"absolute_root_then_more", "docs/abs-root/docs/a.txt", "a"},
        LinkCase{"to_hidden", "docs/to-hidden", std::nullopt},
        LinkCase{"dots_in_target", "docs/dot-dot", "a"}, LinkCase{"loop", "docs/loop-a", std::nullopt},
        LinkCase{"self", "docs/self", std::nullopt}, LinkCase{"broken", "docs/broken", std::nullopt},
        LinkCase{"target_over_1024_bytes", "docs/long", std::nullopt},
        LinkCase{"dir_with_slash_then_file", "docs/dir-end/notes.txt", "notes"},
        LinkCase{"outside_dir", "outside-dir/secret.txt", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resolve, FollowsFortyLinksAndRefusesTheFortyFirst) {
  TreeFixture tree;
  tree.write("target.txt", "end");
  for (int i = 1; i <= 41; ++i) {
    // Each link points to the one before it and l1 to the file, so reading l40 follows 40 links
    // and reading l41 follows 41.
    tree.link("l" + std::to_string(i), i == 1 ? "target.txt" : "l" + std::to_string(i - 1));
  }
  const Root root = tree.open();
  EXPECT_EQ(read_all(root, "l40").value(), "end");
  EXPECT_EQ(read_all(root, "l41").error(), FsRefusal::NotFound);
}

TEST(Resolve, DotDotPopsHeldHandlesAndNeverTheRoot) {
  TreeFixture tree;
  tree.write("docs/a.txt", "a");
  const Root root = tree.open();
  std::uint32_t steps = 0;
  // "." and the empty name stay where they are, and ".." goes back to the folder held before.
  const std::vector<std::string> inside{"docs", "..", "docs", ".", "", "a.txt"};
  EXPECT_TRUE(root.resolve(inside, steps).has_value());
  // The last path would come back to the right file after leaving the root. It is refused all the
  // same, because the first step above the root ends the walk.
  for (const auto& path : {std::vector<std::string>{".."}, std::vector<std::string>{"docs", "..", ".."},
                           std::vector<std::string>{"..", "root", "docs", "a.txt"}}) {
    // resolve adds to the counter it is given, so each separate walk starts again from zero.
    steps = 0;
    EXPECT_EQ(root.resolve(path, steps).error(), FsRefusal::NotFound);
  }
  steps = 0;
  const auto top = root.resolve(std::vector<std::string>{"docs", ".."}, steps);
  ASSERT_TRUE(top.has_value());
  EXPECT_TRUE(top->is_dir);
  // A path that ends in ".." gives a handle to the folder it returned to, here the root itself.
  EXPECT_EQ(real_path_of_handle(top->fd.get()).value(), tree.root_text());
}

TEST(Resolve, RefusesDotNamesNulBytesAndWrongKinds) {
  TreeFixture tree;
  tree.write(".env", "secret");
  tree.write("file.txt", "f");
  ASSERT_EQ(::mkfifo((tree.root() / "fifo").c_str(), 0600), 0);
  const Root root = tree.open();
  // resolve gets its components directly and not from parse, so it must refuse these on its own.
  // "fi\0le" would be cut to "fi" as a C string, and "file.txt" is used as if it were a folder.
  for (const auto& path :
       {std::vector<std::string>{".env"}, std::vector<std::string>{std::string("fi\0le", 5)},
        std::vector<std::string>{"file.txt", "more"}, std::vector<std::string>{"fifo"},
        std::vector<std::string>{"missing"}}) {
    std::uint32_t steps = 0;
    EXPECT_EQ(root.resolve(path, steps).error(), FsRefusal::NotFound) << path.front();
  }
}

TEST(Resolve, SharesTheStepBudgetOfOneOperation) {
  TreeFixture tree;
  tree.write("a/b.txt", "b");
  const Root root = tree.open();
  // Leaves exactly two steps, one for "a" and one for "b.txt". The walk may use up the last step,
  // but the next walk with the same counter is refused.
  std::uint32_t steps = kMaxStepsPerOperation - 2;
  EXPECT_TRUE(root.resolve(std::vector<std::string>{"a", "b.txt"}, steps).has_value());
  EXPECT_EQ(steps, kMaxStepsPerOperation);
  EXPECT_EQ(root.resolve(std::vector<std::string>{"a"}, steps).error(), FsRefusal::NotFound);
  // The empty path takes no step.
  EXPECT_TRUE(root.resolve(std::vector<std::string>{}, steps).has_value());
}

TEST(Resolve, HoldsAtMostSixtyFourHandles) {
  TreeFixture tree;
  std::filesystem::path deep;
  // Makes 64 nested folders with the file in the innermost, so both requests below name something
  // that exists and depth alone decides.
  for (int i = 0; i < 64; ++i) deep /= "d";
  tree.write(deep / "f.txt", "deep");
  const Root root = tree.open();
  std::vector<std::string> ok(63, "d");
  ok.push_back("d");  // the 64th folder is the final entry: opened, not held
  std::uint32_t steps = 0;
  EXPECT_TRUE(root.resolve(ok, steps).has_value());
  // With f.txt as the final entry, all 64 folders must be held on the way, one more than for the
  // path above.
  std::vector<std::string> too_deep(64, "d");
  too_deep.push_back("f.txt");
  steps = 0;
  EXPECT_EQ(root.resolve(too_deep, steps).error(), FsRefusal::NotFound);
}

TEST(Resolve, LongNamesResolveUpToTheirLimit) {
  TreeFixture tree;
  // 255 bytes is the longest name that common Linux file systems store.
  const std::string name(255, 'n');
  tree.write(name, "long");
  const Root root = tree.open();
  EXPECT_EQ(read_all(root, name).value(), "long");
}

// A component examined as a plain file and swapped for a link to a file
// outside the root before it is opened.
class SwapRace : public ::testing::TestWithParam<bool> {
 protected:
  // Set before the body of the test runs and undone after it, even when an assertion ends the test
  // early.
  testing::PlainOpenScope open_way_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(OpenWays, SwapRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "plain_openat" : "openat2"; });

TEST_P(SwapRace, AFileSwappedForALinkBeforeItsOpenLeadsNowhere) {
  TreeFixture tree;
  tree.write("docs/f.txt", "inside");
  const Root root = tree.open();
  bool swapped = false;
  ProbeScope probe([&](probe::Point point, std::string_view name) {
    // The probe runs for every component, "docs" included, so the name picks the moment: f.txt has
    // been examined but not yet opened. The flag keeps the swap from running twice.
    if (point != probe::Point::BeforeOpen || name != "f.txt" || swapped) return;
    swapped = true;
    // symlink never replaces an existing name, so the file has to go first.
    std::filesystem::remove(tree.root() / "docs/f.txt");
    ASSERT_EQ(::symlink((tree.outside() / "secret.txt").c_str(), (tree.root() / "docs/f.txt").c_str()), 0);
  });
  const auto got = read_all(root, "docs/f.txt");
  EXPECT_TRUE(swapped);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error(), FsRefusal::NotFound);
}

// A folder examined as a folder and swapped for a link to a folder outside.
TEST_P(SwapRace, AFolderSwappedForALinkBeforeItsOpenLeadsNowhere) {
  TreeFixture tree;
  // The folder outside holds a file of the same name, so a walk that followed the swapped link
  // would find something to read.
  tree.write("docs/secret.txt", "inside");
  const Root root = tree.open();
  bool swapped = false;
  ProbeScope probe([&](probe::Point point, std::string_view name) {
    if (point != probe::Point::BeforeOpen || name != "docs" || swapped) return;
    swapped = true;
    std::filesystem::rename(tree.root() / "docs", tree.root() / "docs-old");
    ASSERT_EQ(::symlink(tree.outside().c_str(), (tree.root() / "docs").c_str()), 0);
  });
  const auto got = read_all(root, "docs/secret.txt");
  EXPECT_TRUE(swapped);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error(), FsRefusal::NotFound);
}

// A folder the walk already holds is moved out of the root before the last
// component is opened: the file opens, but its real path lies outside.
TEST_P(SwapRace, AFolderMovedOutOfTheRootWhileHeldIsRefused) {
  TreeFixture tree;
  tree.write("a/b/c.txt", "moved out");
  const Root root = tree.open();
  bool moved = false;
  ProbeScope probe([&](probe::Point point, std::string_view name) {
    if (point != probe::Point::BeforeOpen || name != "c.txt" || moved) return;
    moved = true;
    // Moves the topmost folder. The handle to "b" stays good and goes along, so only a look at the
    // real path after the open can reveal the move.
    std::filesystem::rename(tree.root() / "a", tree.outside() / "a");
  });
  const auto got = read_all(root, "a/b/c.txt");
  EXPECT_TRUE(moved);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error(), FsRefusal::NotFound);
}

// The same move inside the root keeps the request inside: it is served.
TEST_P(SwapRace, AFolderRenamedInsideTheRootWhileHeldStillServes) {
  TreeFixture tree;
  tree.write("a/b/c.txt", "renamed");
  const Root root = tree.open();
  ProbeScope probe([&](probe::Point point, std::string_view name) {
    // Once "a" has been renamed it no longer exists, so this test also keeps the rename from
    // running twice.
    if (point == probe::Point::BeforeOpen && name == "c.txt" && std::filesystem::exists(tree.root() / "a")) {
      std::filesystem::rename(tree.root() / "a", tree.root() / "z");
    }
  });
  // The handles follow the folder to its new name, and the real path, now z/b/c.txt below the
  // root, still lies inside.
  EXPECT_EQ(read_all(root, "a/b/c.txt").value(), "renamed");
}

TEST_P(SwapRace, AFolderMovedIntoAHiddenFolderWhileHeldIsRefused) {
  TreeFixture tree;
  tree.write("a/c.txt", "x");
  tree.dir(".trash");
  const Root root = tree.open();
  ProbeScope probe([&](probe::Point point, std::string_view name) {
    if (point == probe::Point::BeforeOpen && name == "c.txt" && std::filesystem::exists(tree.root() / "a")) {
      // The real path becomes .trash/a/c.txt below the root. It still begins with the root's path,
      // so the names in it have to be checked for a leading dot as well.
      std::filesystem::rename(tree.root() / "a", tree.root() / ".trash" / "a");
    }
  });
  EXPECT_EQ(read_all(root, "a/c.txt").error(), FsRefusal::NotFound);
}

TEST(RealPath, RefusesDeletedAndUnusablePaths) {
  TreeFixture tree;
  tree.dir("gone");
  common::UniqueFd fd(::open((tree.root() / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(real_path_of_handle(fd.get()).value(), (tree.root() / "gone").string());
  // The handle stays open after the folder is removed. Linux then reports its old path with "
  // (deleted)" added.
  std::filesystem::remove(tree.root() / "gone");
  const auto deleted = real_path_of_handle(fd.get());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message, "the file system reported no usable real path");

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  common::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // A pipe has a handle but no place in any folder, so what the system reports for it is not an
  // absolute path.
  EXPECT_EQ(real_path_of_handle(read_end.get()).error().message,
            "the file system reported no usable real path");

  // The text fills all 4096 bytes, leaving no room for an end mark, so it may have been cut short.
  EXPECT_EQ(checked_real_path(std::string(4096, '/'), 4096).error().message,
            "the system gave an unterminated path");
  // No system call failed here, so the error number is 0.
  EXPECT_EQ(checked_real_path("", 4096).error().error, 0);
  EXPECT_EQ(checked_real_path(" (deleted)", 4096).error().message,
            "the file system reported no usable real path");
  // A folder really named "a (deleted)" is refused too, as the text alone can't tell it from a
  // removed one. "/(deleted)" lacks the space before the bracket and is kept.
  EXPECT_EQ(checked_real_path("/a (deleted)", 4096).error().message,
            "the file system reported no usable real path");
  EXPECT_EQ(checked_real_path("/(deleted)", 4096).value(), "/(deleted)");
  EXPECT_EQ(real_path_of_handle(-1).error().error, EBADF);
}

TEST(RealPath, OfADirFollowsALinkInItsPlace) {
  TreeFixture tree;
  ASSERT_EQ(::symlink(tree.root().c_str(), (tree.base() / "via").c_str()), 0);
  // Unlike open_verified, this follows links. Its result is the spelling open_verified asks for,
  // which is why TreeFixture takes its base folder from here.
  EXPECT_EQ(real_path_of_dir((tree.base() / "via").string()).value(), tree.root_text());
  EXPECT_EQ(real_path_of_dir((tree.base() / "missing").string()).error().error, ENOENT);
}

}  // namespace
}  // namespace mirbex::confined_fs
