// Paths under a root: the component-wise test, and opening below a root
// without following links, through openat2 and through the walk.

#include "mirbex/common/confined_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "mirbex/common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::common::lies_strictly_under;
using mirbex::common::lies_under;

// The strict variant differs from the plain one only when both paths name the same place, so each
// row carries both expected answers.
TEST(LiesUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
    bool strictly;
  };
  // A trailing slash does not count as a component: "/a/b/" against "/a/b" is under but not
  // strictly under. "/a/bc" begins with the characters of "/a/b" yet must fail, because the
  // component "bc" is not "b"; a plain string prefix test would accept it.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true, true}, {"/a/b", "/a/b", true, false},    {"/a/b/", "/a/b", true, false},
      {"/a/b", "/a/b/", true, false}, {"/a/b/c/", "/a/b/", true, true}, {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},   {"/a/", "/a/b", false, false},    {"/", "/", true, false},
      {"/x", "/", true, true},        {"a/b", "/a", false, false},      {"a/b", "a", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(lies_under(c.path, c.root), c.under);
    EXPECT_EQ(lies_strictly_under(c.path, c.root), c.strictly);
  }
  // It reads components as relative_under does, odd spellings included.
  for (const auto& [path, root] :
       std::initializer_list<std::pair<const char*, const char*>>{{"/a//b/c", "/a/b"},
                                                                  {"//a/b", "/a"},
                                                                  {"/a/b", "//a"},
                                                                  {"", ""},
                                                                  {"", "/"},
                                                                  {"/a", ""},
                                                                  {"./a", "."},
                                                                  {"a/./b", "a/b"},
                                                                  {"/a/b//", "/a//b"},
                                                                  {"///", "/"},
                                                                  {"/ab", "/a"}}) {
    SCOPED_TRACE(std::string(path) + " under " + root);
    // Only agreement between the two functions is checked here, not a fixed answer, so a change to
    // how either splits components has to be made in both.
    EXPECT_EQ(lies_under(path, root), mirbex::common::relative_under(path, root).has_value());
  }
  EXPECT_EQ(mirbex::common::relative_under("/a/b/c/d", "/a/b/"), fs::path("c/d"));
  // Equal paths give an empty path, which is still a value. Callers can therefore tell "the root
  // itself" from "not under it", which gives no value at all.
  EXPECT_EQ(mirbex::common::relative_under("/a/b", "/a/b"), fs::path());
  EXPECT_FALSE(mirbex::common::relative_under("/a/bc", "/a/b"));
}

// A small tree for the single-name opener: a file, a folder and a link to each. Both links stay
// inside the folder, so a refusal is about the link itself and not about where it leads.
class OpenBeneathNames : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    fs::create_directories(base / "sub");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(base / "inner") << "in";
    fs::create_symlink(base / "inner", base / "link");
    fs::create_symlink(base / "sub", base / "dir-link");
    auto opened = mirbex::common::open_root(base);
    // A fatal failure in SetUp leaves the function and keeps the test body from running, so the
    // empty result is never dereferenced on the next line.
    ASSERT_TRUE(opened);
    fd = std::move(*opened);
  }
  // Members are destroyed in reverse order, so the descriptor goes before the temporary folder it
  // refers to. Keep tmp declared first.
  mirbex::common::testing::TempDir tmp{"mirbex-confined-names"};
  fs::path base;
  mirbex::common::UniqueFd fd;
};

using Opener = std::expected<mirbex::common::UniqueFd, int> (*)(int, const fs::path&, int, mode_t);

// Every test on this fixture runs once per opener, each time on a fresh tree. The tree has links
// that leave the root and links that stay within it, because both kinds must be refused alike.
class OpenBeneath : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    // A link in the temporary folder's own path is resolved here, since a later test compares the
    // path of a descriptor with root letter by letter.
    base = fs::canonical(tmp.path);
    root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "outside");
    std::ofstream(root / "sub" / "f.txt") << "in";
    std::ofstream(base / "outside" / "o.txt") << "out";
    fs::create_symlink(base / "outside" / "o.txt", root / "file-link");
    fs::create_symlink(base / "outside", root / "dir-link");
    fs::create_symlink(root / "sub" / "f.txt", root / "inner-link");
    fs::create_symlink(root / "sub", root / "inner-dir-link");
    auto opened = mirbex::common::open_root(root);
    ASSERT_TRUE(opened);
    fd = std::move(*opened);
  }
  // Folds the result into one number, 0 for success or the errno value, so a table row can state
  // it. The opened descriptor is dropped on return.
  int open(const char* relative, int flags, mode_t mode = 0) {
    auto opened = GetParam()(fd.get(), relative, flags, mode);
    return opened ? 0 : opened.error();
  }

  mirbex::common::testing::TempDir tmp{"mirbex-confined"};
  fs::path base, root;
  mirbex::common::UniqueFd fd;
};

TEST_P(OpenBeneath, FollowsNoLinkAndNeverLeavesTheRoot) {
  struct Case {
    const char* relative;
    int flags;
    int error;
  };
  // Both openers must give the same errno for each row. ".." is refused with EXDEV even in
  // "sub/../sub/f.txt", which would end inside the root, and an empty path opens the root itself.
  // O_PATH on a link must also fail, not hand back the link.
  const Case cases[] = {
      {"sub/f.txt", O_RDONLY, 0},
      {"./sub//f.txt", O_RDONLY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"sub", O_PATH | O_DIRECTORY, 0},
      {"file-link", O_RDONLY, ELOOP},
      {"file-link", O_PATH, ELOOP},
      {"dir-link/o.txt", O_RDONLY, ELOOP},
      {"dir-link", O_RDONLY | O_DIRECTORY, ELOOP},
      {"inner-link", O_RDONLY, ELOOP},
      {"inner-dir-link/f.txt", O_RDONLY, ELOOP},
      {"dir-link/new.txt", O_WRONLY | O_CREAT | O_EXCL, ELOOP},
      {"../outside/o.txt", O_RDONLY, EXDEV},
      {"sub/../sub/f.txt", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"missing.txt", O_RDONLY, ENOENT},
      {"sub/f.txt/x", O_RDONLY, ENOTDIR},
      {"sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // The mode goes along with every row, so those without O_CREAT also require that an unneeded
    // mode does no harm; the openat2 system call itself rejects one.
    EXPECT_EQ(open(c.relative, c.flags, 0600), c.error);
  }
  EXPECT_TRUE(fs::exists(root / "sub" / "new.txt"));
  // The errno alone would not show whether a file had been made through dir-link before the
  // failure, so the outside folder is looked at too.
  EXPECT_FALSE(fs::exists(base / "outside" / "new.txt"));
}

TEST_P(OpenBeneath, TheDescriptorsPathIsWhereTheEntryIs) {
  auto opened = GetParam()(fd.get(), "sub/f.txt", O_RDONLY, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(mirbex::common::descriptor_path(opened->get()), root / "sub" / "f.txt");
}

// One name below a held folder: never a link, never a mount point, never a
// second component.
TEST_F(OpenBeneathNames, OneNameBelowTheFolderFollowsNoLinkAndCrossesNoMount) {
  if (!mirbex::common::has_openat2()) GTEST_SKIP() << "no openat2 on this kernel";
  struct Case {
    const char* name;
    int flags;
    int error;
  };
  // "sub" is empty in this fixture, so EINVAL rather than ENOENT for "sub/f.txt" shows that the
  // name is refused for its slash and not looked up. Unlike the path openers, an empty name is an
  // error here.
  const Case cases[] = {
      {"inner", O_RDONLY, 0},
      {"inner", O_PATH, 0},
      {"sub", O_PATH | O_DIRECTORY, 0},
      {"link", O_RDONLY, ELOOP},
      {"link", O_PATH, ELOOP},
      {"dir-link", O_PATH | O_DIRECTORY, ELOOP},
      {"sub/f.txt", O_RDONLY, EINVAL},
      {"..", O_PATH, EINVAL},
      {".", O_PATH, EINVAL},
      {"", O_PATH, EINVAL},
      {"missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = mirbex::common::open_name_below(fd.get(), c.name, c.flags);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error);
  }
  // The proc file system is a mount of its own below "/".
  auto top = mirbex::common::open_root("/");
  ASSERT_TRUE(top);
  auto proc = mirbex::common::open_name_below(top->get(), "proc", O_PATH | O_DIRECTORY);
  // This needs proc mounted at /proc; on a plain folder of that name the open would cross no
  // mount.
  EXPECT_EQ(proc ? 0 : proc.error(), EXDEV);
}

// The cast to Opener gives both functions one parameter type, and adding another opener here runs
// the whole fixture against it.
INSTANTIATE_TEST_SUITE_P(Roads, OpenBeneath,
                         ::testing::Values(Opener(&mirbex::common::open_beneath),
                                           Opener(&mirbex::common::open_beneath_by_walk)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // opener is given a word. A third opener would need its own branch, or
                           // its name would clash with "Walk".
                           return std::string(info.param == &mirbex::common::open_beneath ? "Openat2"
                                                                                          : "Walk");
                         });

}  // namespace
