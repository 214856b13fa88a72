// Mount points below the root and files of another user, checked inside a
// user and mount namespace of the test's own: there the test may mount
// without privileges, and a file whose owner the namespace does not map is
// closed to it as to any other user.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "mirbex/confined_fs/root.hpp"
#include "tree_fixture.hpp"

namespace mirbex::confined_fs {
namespace {

using testing::read_all;
using testing::TreeFixture;

// Tells the two halves of each test apart. When it is set, the process is the inner run and the
// value is the base folder of the tree that the outer run built.
constexpr const char* kNamespaceTreeVariable = "MIRBEX_CONFINED_FS_NAMESPACE_TREE";
// `unshare -r` maps only the calling user, so inside the namespace this id has no mapping.
constexpr uid_t kOtherUser = 4242;

// Tries the same unshare flags that the real run uses, once per process. A missing tool and a
// kernel that forbids it both count as not available.
bool private_mounts_available() {
  static const bool available = std::system("unshare -rm true >/dev/null 2>&1") == 0;
  return available;
}

// Runs this test again in a new user and mount namespace, handing it the
// tree's base folder; gives its exit status.
int rerun_with_private_mounts(const std::string& base) {
  // The filter limits the inner run to the test that is running now, so this must be called from
  // within a test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Gives the running binary whatever the working folder is or however the program was started.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = std::string(kNamespaceTreeVariable) + "='" + base + "' unshare -rm '" +
                              self.string() + "' --gtest_filter='" + filter + "' >&2";
  const int status = std::system(command.c_str());
  // If the shell was ended by a signal or could not be started, the result is 1, so it can't pass
  // for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

const RawEntry* listed(const std::vector<RawEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void expect_mounts_refused(const Root& opened) {
  EXPECT_EQ(read_all(opened, "plain/p.txt").value(), "plain");
  EXPECT_EQ(read_all(opened, "tmpfs/inside-mount.txt").error(), FsRefusal::NotFound);
  // "bind" shows the very folder "plain", on the same file system, so a comparison of device
  // numbers would not notice this mount.
  EXPECT_EQ(read_all(opened, "bind/p.txt").error(), FsRefusal::NotFound);
  EXPECT_EQ(read_all(opened, "to-tmpfs/inside-mount.txt").error(), FsRefusal::NotFound);
  EXPECT_EQ(opened.list(RequestPath::parse("tmpfs", true).value()).error(), FsRefusal::NotFound);
  EXPECT_EQ(opened.list(RequestPath::parse("bind", true).value()).error(), FsRefusal::NotFound);
  const auto entries = opened.list(RequestPath::parse("", true).value());
  ASSERT_TRUE(entries.has_value());
  // Mount points keep their place in the listing but tell nothing more, and a link to one is
  // treated alike.
  for (const char* name : {"tmpfs", "bind", "to-tmpfs"}) {
    const auto* e = listed(*entries, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->kind, EntryKind::Other) << name;
    EXPECT_FALSE(e->size.has_value()) << name;
    EXPECT_FALSE(e->modified_ms.has_value()) << name;
  }
  EXPECT_EQ(listed(*entries, "plain")->kind, EntryKind::Dir);
}

TEST(Namespaced, MountPointsBelowTheRootAreNeverEntered) {
  // The inner run does the mounts and the checks, then returns. The outer run starts below, where
  // it builds the tree and waits for the exit status.
  if (const char* base = std::getenv(kNamespaceTreeVariable)) {
    const std::filesystem::path root = std::filesystem::path(base) / "root";
    // The mounts belong to the inner namespace and vanish with it, so the outer run can remove its
    // tree as usual.
    ASSERT_EQ(::mount("none", (root / "tmpfs").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // Written after the mount, so the file lies in the mounted file system and not in the folder
    // beneath.
    testing::TreeFixture::write_file(root / "tmpfs" / "inside-mount.txt", "mounted");
    ASSERT_EQ(::mount((root / "plain").c_str(), (root / "bind").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const Root opened = Root::open_verified(root.string()).value();
    // openat2 can itself refuse to cross a mount, but plain openat has no flag for that. Both must
    // give the same answers.
    for (const bool plain : testing::kBothOpenWays) {
      testing::PlainOpenScope open_way(plain);
      SCOPED_TRACE(plain ? "plain openat" : "openat2");
      expect_mounts_refused(opened);
    }
    // A root that is itself a mount point is served.
    const Root mount_root = Root::open_verified((root / "tmpfs").string()).value();
    EXPECT_EQ(read_all(mount_root, "inside-mount.txt").value(), "mounted");
    return;
  }
  if (!private_mounts_available()) GTEST_SKIP() << "no user and mount namespaces here";
  TreeFixture tree;
  tree.write("plain/p.txt", "plain");
  // A mount needs an existing folder to sit on, so both are made before the inner run.
  tree.dir("tmpfs");
  tree.dir("bind");
  tree.link("to-tmpfs", "tmpfs");
  // A failed check in the inner run gives a nonzero exit status, which fails the test here.
  EXPECT_EQ(rerun_with_private_mounts(tree.base().string()), 0);
}

TEST(Namespaced, FilesOfAnotherUserAreUnavailableAndNeverLeak) {
  if (const char* base = std::getenv(kNamespaceTreeVariable)) {
    const std::filesystem::path root = std::filesystem::path(base) / "root";
    const Root opened = Root::open_verified(root.string()).value();
    EXPECT_EQ(read_all(opened, "mine.txt").value(), "mine");
    // The file is there but can't be opened, hence Unavailable and not NotFound.
    EXPECT_EQ(read_all(opened, "theirs.txt").error(), FsRefusal::Unavailable);
    EXPECT_EQ(read_all(opened, "their-dir/inner.txt").error(), FsRefusal::Unavailable);
    EXPECT_EQ(opened.list(RequestPath::parse("their-dir", true).value()).error(), FsRefusal::Unavailable);
    const auto entries = opened.list(RequestPath::parse("", true).value());
    ASSERT_TRUE(entries.has_value());
    // Kind and size need no right to read the file itself, so the listing still shows the 6 bytes
    // of "theirs".
    EXPECT_EQ(listed(*entries, "theirs.txt")->kind, EntryKind::File);
    EXPECT_EQ(listed(*entries, "theirs.txt")->size, 6u);
    EXPECT_EQ(listed(*entries, "their-dir")->kind, EntryKind::Dir);
    return;
  }
  if (!private_mounts_available()) GTEST_SKIP() << "no user and mount namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  TreeFixture tree;
  tree.write("mine.txt", "mine");
  tree.write("theirs.txt", "theirs");
  tree.write("their-dir/inner.txt", "inner");
  ASSERT_EQ(::chown((tree.root() / "theirs.txt").c_str(), kOtherUser, kOtherUser), 0);
  // These modes leave nothing to other users. The inner run is root in its namespace, but that
  // gives no power over files whose owner is not mapped there.
  ASSERT_EQ(::chmod((tree.root() / "theirs.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chown((tree.root() / "their-dir").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod((tree.root() / "their-dir").c_str(), 0700), 0);
  EXPECT_EQ(rerun_with_private_mounts(tree.base().string()), 0);
}

}  // namespace
}  // namespace mirbex::confined_fs
