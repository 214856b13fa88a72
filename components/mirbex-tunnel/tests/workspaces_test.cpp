// The workspaces phones may use: the comparison of spelled paths, the
// guards (home, data, work and application-data folders, hidden folders,
// links to them), the items as shown, and the allow-list over a real
// database file with real folders.

#include "mirbex/tunnel/workspaces.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "tunnel_db.hpp"
#include "workspace_paths.hpp"

namespace mirbex::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceTree;

// Paths are compared as text, without asking the file system. Empty and "." components drop out,
// so "/a//b" and "/a/./b" both read as a, b. Case counts, and so does the leading slash.
TEST(WorkspacePaths, SpelledAlikeByComponents) {
  struct Case {
    std::string a;
    std::string b;
    bool alike;
  };
  // ".." is kept as a component, because "/a/../b" need not be "/b" when "/a" is a link. The
  // verbatim Windows prefixes fold into the plain drive and share forms. The byte 0xff cannot
  // occur in UTF-8, and such a path is not alike even to itself.
  const std::vector<Case> cases = {
      {"/a/./b", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/b", "/a/b/.", true},
      {"/a/../b", "/b", false},
      {"/A/b", "/a/b", false},
      {"/a/b", "a/b", false},
      {"/", "//", true},
      {"/a/b", "/a/b/c", false},
      {"\\\\?\\C:\\x", "C:\\x", true},
      {"\\\\?\\UNC\\srv\\x", "\\\\srv\\x", true},
      {std::string("/a/\xff"), std::string("/a/\xff"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(spelled_alike(c.a, c.b), c.alike) << c.a << " vs " << c.b;

  // Every matching row comes back, in the order of the rows: "/x/y" and "/x//y/" both reduce to x,
  // y as "/x/./y" does, while "/x/z" stays out.
  std::vector<db::TunnelWorkspaceRow> rows = {
      {"w_1", "/x/y", 0, 0}, {"w_2", "/x/z", 0, 0}, {"w_3", "/x//y/", 1, 0}};
  const auto found = spelled_as(rows, "/x/./y");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->id, "w_1");
  EXPECT_EQ(found[1]->id, "w_3");
}

// The limit counts the leading slash: 1 + 4095 bytes just fit, 1 + 4096 are one too many. In the
// last case 0xc3 opens a two-byte UTF-8 character that never ends, and this is reported as
// NotDirectory, not by a refusal of its own.
TEST(WorkspacePaths, RecordableIsUtf8OfAtMost4096Bytes) {
  EXPECT_EQ(recordable("/" + std::string(4095, 'a')).value().size(), 4096u);
  EXPECT_EQ(recordable("/" + std::string(4096, 'a')).error(), WorkspaceRefusal::PathTooLong);
  EXPECT_EQ(recordable(std::string("/a\xc3")).error(), WorkspaceRefusal::NotDirectory);
}

TEST(WorkspacePaths, ResolveDirFollowsLinksAndRefusesWhatIsNoDirectory) {
  WorkspaceTree tree;
  const auto link = tree.link("to-app", tree.home / "code" / "app");
  EXPECT_EQ(resolve_dir(link).value(), tree.home / "code" / "app");
  EXPECT_EQ(resolve_dir(tree.home / "code" / ".." / "code" / "app").value(), tree.home / "code" / "app");
  EXPECT_EQ(resolve_dir(tree.home / "code" / "readme.txt").error(), std::errc::not_a_directory);
  EXPECT_EQ(resolve_dir(tree.root / "missing").error(), std::errc::no_such_file_or_directory);
  // The explicit length of 7 keeps the zero byte inside the string. A system call would stop
  // reading there and see "/tmp", a directory that exists, so the whole string has to be refused.
  EXPECT_FALSE(resolve_dir(std::string("/tmp\0/x", 7)).has_value());
  EXPECT_FALSE(resolve_dir("").has_value());
  // A real path the system cannot report whole.
  EXPECT_EQ(resolve_dir(tree.deep_directory()).error(), std::errc::value_too_large);
  // Here a single component is too long (256 bytes, where common file systems take 255), so the
  // lookup itself fails. In the deep case above the offered path is short and only its result is
  // too long, hence the different error.
  EXPECT_EQ(resolve_dir(tree.root / std::string(256, 'n')).error(), std::errc::filename_too_long);

  // A path is still itself only when it resolves to exactly the path given. The link resolves
  // elsewhere, and a trailing slash leaves an empty last component that the resolved path does not
  // have.
  EXPECT_TRUE(still_itself(tree.home / "code" / "app"));
  EXPECT_FALSE(still_itself(link));
  EXPECT_FALSE(still_itself(tree.home / "code" / "app" / ""));
  EXPECT_FALSE(still_itself(tree.root / "missing"));
}

// All four variables are cleared first, since values set on the machine running the test would
// change the expected defaults.
TEST(WorkspaceGuardsTest, AppDataFoldersFollowTheXdgVariables) {
  common::testing::ScopedEnv env;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    env.set(name, std::nullopt);
  EXPECT_EQ(app_data_of("/home/ann"), (std::vector<fs::path>{"/home/ann/.local/share", "/home/ann/.config",
                                                             "/home/ann/.local/state", "/home/ann/.cache"}));
  env.set("XDG_CONFIG_HOME", "/etc/ann-config");
  // A relative value is ignored, so the cache folder falls back to ".cache" below the home folder,
  // while the absolute config value replaces its default.
  env.set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(app_data_of("/home/ann"), (std::vector<fs::path>{"/home/ann/.local/share", "/etc/ann-config",
                                                             "/home/ann/.local/state", "/home/ann/.cache"}));
}

TEST(WorkspaceGuardsTest, BuiltFromRealPathsOrAbsoluteForms) {
  WorkspaceTree tree;
  const auto home_link = tree.link("home-link", tree.home);
  // The home folder is offered as a link and comes out as the real folder. The data folder does
  // not exist and cannot be resolved, so it is only tidied as text: "missing/./data" becomes
  // "missing/data".
  const auto guards = WorkspaceGuards::make(home_link, tree.root / "missing" / "." / "data", tree.temp_root,
                                            {tree.home / ".config"});
  EXPECT_EQ(guards.home, tree.home);
  EXPECT_EQ(guards.home_real, tree.home);
  // The order is fixed: the data folder, the temporary-workspaces root, then the application-data
  // folders as passed.
  EXPECT_EQ(guards.guarded,
            (std::vector<fs::path>{tree.root / "missing" / "data", tree.temp_root, tree.home / ".config"}));
  EXPECT_EQ(guards.temp_root, tree.temp_root);

  // A home folder that cannot be resolved keeps its given form, and home_real stays empty to tell
  // the two situations apart.
  const auto unresolved = WorkspaceGuards::make(tree.root / "nobody", tree.data, tree.temp_root, {});
  EXPECT_EQ(unresolved.home, tree.root / "nobody");
  EXPECT_FALSE(unresolved.home_real.has_value());
  EXPECT_EQ(real_or_given(""), fs::path());
}

TEST(WorkspaceGuardsTest, UnselectableFolders) {
  WorkspaceTree tree;
  const auto guards = tree.guards();
  struct Case {
    fs::path path;
    bool refused;
  };
  // A folder is refused when it is a guarded one, lies below one or contains one, since choosing a
  // parent would open everything under it. So the work folder is refused for holding
  // "conversations", while its child "projects" is allowed. Hidden names count at any depth of the
  // path, as in "notes/.hidden/x". Entries such as "conv-1" are never created by the tree and are
  // refused all the same.
  const std::vector<Case> cases = {
      {"/", true},
      {tree.home, true},
      {tree.home / "code" / "..", true},  // never resolved, and a name beginning with "."
      {tree.home.parent_path(), true},
      {tree.root, true},
      {tree.data, true},
      {tree.data / "sub", true},
      {tree.data.parent_path(), true},
      {tree.work, true},  // holds the temporary-workspaces root
      {tree.temp_root / "conv-1", true},
      {tree.home / ".config" / "x", true},
      {tree.home / ".local" / "share", true},
      {tree.home / ".cache", true},
      {tree.home / ".ssh", true},
      {tree.home / "notes" / ".hidden" / "x", true},
      {tree.home / "code", false},
      {tree.home / "code" / "app", false},
      {tree.home / "code" / "app" / "", false},
      {tree.work / "projects", false},
      {tree.outside, false},
      {"/usr/share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guards.unselectable(c.path), c.refused) << c.path;
}

TEST(WorkspaceItems, NamesAndDisplayedPaths) {
  WorkspaceTree tree;
  const testing::TunnelDb db;
  const WorkspaceAllowList list(db.repo(), tree.guards());
  const std::string home = tree.home.native();
  // The row is made up and the validity flag is passed in, so these paths need not exist on disk.
  auto shown = [&](const std::string& path) { return list.item({"w_x", path, 0, 0}, true); };

  EXPECT_EQ(shown(home + "/code/app").name, "app");
  EXPECT_EQ(shown(home + "/code/app").path_display, "~/code/app");
  EXPECT_EQ(shown(home + "//code/./app/").path_display, "~/code/app");
  EXPECT_EQ(shown(home).path_display, "~");
  EXPECT_EQ(shown("/srv/project").path_display, "/srv/project");
  EXPECT_EQ(shown("/srv/project").name, "project");
  // The home folder is matched by whole components: "ann-other" starts with the same letters as
  // "ann" but is not below it, so it gets no "~".
  EXPECT_EQ(shown(home + "-other/x").path_display, home + "-other/x");
  // Where the path has no usable last component ("/" or one ending in ".."), the whole path serves
  // as the name.
  EXPECT_EQ(shown("/").name, "/");
  EXPECT_EQ(shown("/a/..").name, "/a/..");

  const std::string eighty(80, 'n');
  EXPECT_EQ(shown("/p/" + eighty).name, eighty);
  // 81 characters are over the limit of 80, so 79 are kept and the ellipsis makes the 80th.
  EXPECT_EQ(shown("/p/" + eighty + "x").name, std::string(79, 'n') + "…");
  std::string wide;
  // The limit counts characters, not bytes: this one takes three bytes in UTF-8, and the cut still
  // falls after 79 of them, never inside one.
  for (int i = 0; i < 81; ++i) wide += "名";
  std::string wide_cut;
  for (int i = 0; i < 79; ++i) wide_cut += "名";
  EXPECT_EQ(shown("/p/" + wide).name, wide_cut + "…");

  // A displayed path loses its beginning, unlike a name, so the folder itself stays readable. Of
  // 1025 characters the first two go and 1023 remain, which makes 1024 with the ellipsis.
  const std::string long_path = "/" + std::string(1024, 'p');  // 1025 characters
  const auto cut = shown(long_path).path_display;
  EXPECT_EQ(cut, "…" + long_path.substr(2));
  EXPECT_EQ(shown("/" + std::string(1023, 'p')).path_display.size(), 1024u);
  // The zero byte is left out of the displayed text, and the characters around it close up.
  EXPECT_EQ(shown(std::string("/a\0b", 4)).path_display, "/ab");
}

// The allow-list over a fresh database and folder tree for each test. The list's initializer reads
// both the database and the tree, so it has to stay declared after them.
class AllowListTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  // A failed add is recorded and yields an empty Added, so the test goes on instead of reading a
  // missing value.
  Added add_ok(const fs::path& path) {
    auto added = run(list->add(path.native()));
    EXPECT_TRUE(added.has_value()) << path;
    return added ? *added : Added{};
  }
  // The error is either a refusal or a TunnelError, and callers check which. If the add succeeds
  // against expectation, Unavailable fills in, a value that no case in these tests expects, so the
  // comparison fails too.
  std::variant<WorkspaceRefusal, TunnelError> add_refused(const fs::path& path) {
    auto added = run(list->add(path.native()));
    EXPECT_FALSE(added.has_value()) << path;
    return added ? std::variant<WorkspaceRefusal, TunnelError>(WorkspaceRefusal::Unavailable) : added.error();
  }
  std::vector<WorkspaceItem> listing() { return run(list->listing()).value(); }

  common::async::Runtime rt{2};
  WorkspaceTree tree;
  testing::TunnelDb db;
  std::shared_ptr<WorkspaceAllowList> list = std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards());
};

TEST_F(AllowListTest, AddedOnceThroughLinksAndListedInOrder) {
  const auto app = add_ok(tree.home / "code" / "app");
  EXPECT_FALSE(app.existed);
  EXPECT_TRUE(app.item.id.starts_with("w_"));
  // "w_" and 16 more characters.
  EXPECT_EQ(app.item.id.size(), 18u);
  EXPECT_EQ(app.item.real_path, (tree.home / "code" / "app").native());
  EXPECT_TRUE(app.item.valid);

  // The same directory by a link, and spelled otherwise: the stored row.
  const auto again = add_ok(tree.link("app-link", tree.home / "code" / "app"));
  EXPECT_TRUE(again.existed);
  EXPECT_EQ(again.item.id, app.item.id);
  EXPECT_EQ(add_ok(tree.home / "code" / "." / "app" / "").item.id, app.item.id);

  const auto lib = add_ok(tree.home / "code" / "lib");
  const auto outside = add_ok(tree.outside);
  const auto items = listing();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, app.item.id);
  EXPECT_EQ(items[1].id, lib.item.id);
  EXPECT_EQ(items[2].id, outside.item.id);
  EXPECT_EQ(items[2].path_display, tree.outside.native());
  const auto rows = run(db.repo()->workspace_list()).value();
  EXPECT_EQ(rows.size(), 3u);
  // Positions start at 0 and go up by one for each stored row. The two repeated adds in between
  // used none, so the third directory is at 2.
  EXPECT_EQ(rows[0].position, 0);
  EXPECT_EQ(rows[2].position, 2);

  // Removing tells whether there was an entry: the second call succeeds with false and is no
  // error.
  EXPECT_TRUE(run(list->remove(lib.item.id)).value());
  EXPECT_FALSE(run(list->remove(lib.item.id)).value());
  EXPECT_EQ(listing().size(), 2u);
}

TEST_F(AllowListTest, RefusalsOfTheOfferedDirectory) {
  // The links sit directly under the tree's root, with harmless names of their own. They are
  // refused only because the guards look at the resolved target.
  const auto home_link = tree.link("home-link", tree.home);
  const auto data_link = tree.link("data-link", tree.data);
  const auto ssh_link = tree.link("ssh-link", tree.home / ".ssh");
  struct Case {
    fs::path path;
    WorkspaceRefusal refusal;
  };
  const std::vector<Case> cases = {
      {tree.home / "code" / "readme.txt", WorkspaceRefusal::NotDirectory},
      {tree.root / "missing", WorkspaceRefusal::NotDirectory},
      {tree.home, WorkspaceRefusal::Unselectable},
      {tree.home.parent_path(), WorkspaceRefusal::Unselectable},
      {"/", WorkspaceRefusal::Unselectable},
      {tree.data, WorkspaceRefusal::Unselectable},
      {tree.work, WorkspaceRefusal::Unselectable},
      {tree.temp_root, WorkspaceRefusal::Unselectable},
      {tree.home / ".ssh", WorkspaceRefusal::Unselectable},
      {tree.home / ".config", WorkspaceRefusal::Unselectable},
      {home_link, WorkspaceRefusal::Unselectable},
      {data_link, WorkspaceRefusal::Unselectable},
      {ssh_link, WorkspaceRefusal::Unselectable},
      {tree.deep_directory(), WorkspaceRefusal::PathTooLong},
  };
  for (const auto& c : cases) {
    const auto failure = add_refused(c.path);
    // This has to stop the test on a TunnelError, because std::get on the wrong alternative
    // throws.
    ASSERT_TRUE(std::holds_alternative<WorkspaceRefusal>(failure)) << c.path;
    EXPECT_EQ(std::get<WorkspaceRefusal>(failure), c.refusal) << c.path;
  }
  // A refusal must come before anything is written.
  EXPECT_TRUE(run(db.repo()->workspace_list()).value().empty());
}

// Entries stay listed while their directory is gone or is no longer the
// same, and come back valid once the real path resolves to itself again.
TEST_F(AllowListTest, ValidityFollowsTheFileSystem) {
  const auto project = tree.work / "projects";
  const auto stored = add_ok(project);
  const auto app = add_ok(tree.home / "code" / "app");
  EXPECT_EQ(run(list->valid()).value().size(), 2u);

  // fs::remove deletes only an empty directory, which "projects" is.
  fs::remove(project);
  auto items = listing();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].valid);
  EXPECT_TRUE(items[1].valid);
  EXPECT_EQ(run(list->valid()).value().size(), 1u);

  std::ofstream(project) << "a file now";
  EXPECT_FALSE(listing()[0].valid);
  fs::remove(project);
  // The path leads to a directory again, but it resolves to the link's target and not to itself,
  // so the entry stays invalid. Otherwise a swapped link would pass for the folder that was
  // allowed.
  fs::create_directory_symlink(tree.outside, project);
  EXPECT_FALSE(listing()[0].valid);
  fs::remove(project);
  // A newly made directory at the same path is enough: the entry is tied to the path, not to the
  // original directory, and keeps its id.
  fs::create_directory(project);
  EXPECT_TRUE(listing()[0].valid);
  EXPECT_EQ(listing()[0].id, stored.item.id);

  // The spelled-alike lookup keeps only entries that are still themselves.
  auto spelled = run(list->valid_spelled_as(tree.home.native() + "/code//app/")).value();
  ASSERT_EQ(spelled.size(), 1u);
  EXPECT_EQ(spelled[0].id, app.item.id);
  // The stored spelling still matches after the rename, but the directory is gone, so the entry is
  // filtered out.
  fs::rename(tree.home / "code" / "app", tree.home / "code" / "app2");
  EXPECT_TRUE(run(list->valid_spelled_as((tree.home / "code" / "app").native())).value().empty());
}

TEST_F(AllowListTest, EqualPositionsAreShownByIdAndTheLargestPositionStays) {
  // Rows go straight into the repository because add() picks ids and positions itself. Position 1
  // comes first, then the two at 5 by id: "w_a" before "w_b", although "w_b" was stored earlier.
  ASSERT_TRUE(
      run(db.repo()->workspace_add({"w_b", (tree.home / "code" / "lib").native(), 5, 1})).has_value());
  ASSERT_TRUE(
      run(db.repo()->workspace_add({"w_a", (tree.home / "code" / "app").native(), 5, 2})).has_value());
  ASSERT_TRUE(run(db.repo()->workspace_add({"w_c", tree.outside.native(), 1, 3})).has_value());
  auto items = listing();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "w_c");
  EXPECT_EQ(items[1].id, "w_a");
  EXPECT_EQ(items[2].id, "w_b");

  testing::TunnelDb other;
  WorkspaceAllowList last(other.repo(), tree.guards());
  // One past this position does not fit in a signed 64-bit integer. The add after it must still
  // succeed, and the last row read back is at the largest value.
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(run(other.repo()->workspace_add({"w_z", tree.outside.native(), kLargest, 1})).has_value());
  ASSERT_TRUE(run(last.add((tree.home / "code" / "app").native())).has_value());
  const auto rows = run(other.repo()->workspace_list()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].position, kLargest);
}

TEST_F(AllowListTest, ConcurrentAddsOfOneDirectoryLeaveOneRow) {
  constexpr int kAdds = 8;
  std::vector<std::future<WorkspaceAllowList::AddResult>> adds;
  // co_spawn starts each add on the runtime and hands back a future. All eight are started before
  // the first result is awaited, so they can overlap between looking for the row and storing it.
  for (int i = 0; i < kAdds; ++i)
    adds.push_back(boost::asio::co_spawn(rt.context(), list->add((tree.home / "code" / "app").native()),
                                         boost::asio::use_future));
  std::string id;
  for (auto& add : adds) {
    auto added = add.get();
    ASSERT_TRUE(added.has_value());
    // Any of the adds may have been the one to store the row, so the first result only sets the id
    // to compare with. The others must return that same stored entry, not an error.
    if (id.empty()) id = added->item.id;
    EXPECT_EQ(added->item.id, id);
  }
  EXPECT_EQ(run(db.repo()->workspace_list()).value().size(), 1u);
}

TEST(WorkspaceCellTest, SetOnce) {
  WorkspaceTree tree;
  testing::TunnelDb db;
  WorkspaceCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto first = std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards());
  EXPECT_TRUE(cell.set(first));
  // The second list is built from the same arguments but is another object. Shared pointers
  // compare by address, so the last check shows that the first one was kept.
  EXPECT_FALSE(cell.set(std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards())));
  EXPECT_EQ(cell.get(), first);
}

}  // namespace
}  // namespace mirbex::tunnel
