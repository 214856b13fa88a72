// The folder a phone may browse for a session: an allow-listed directory
// that is the conversation's workspace exactly, or the conversation's own
// temporary workspace; nothing else. On a real tree of folders and a real
// allow-list.

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "adapters/tunnel/file_port.hpp"
#include "tunnel_ports_fixture.hpp"
#include "workspace_paths.hpp"

namespace mirbex::app::tunnel_adapters::testing {
namespace {

using mirbex::tunnel::remote::PortError;

// Checks which folder root_of yields for a stored conversation, using real directories and links.
// The fixture puts one folder, code/app, on an allow-list; each test stores conversation rows
// whose extra JSON names a workspace, built by the helper here, and then asks for the root by
// conversation id. A root comes back either for a workspace that resolves to the listed directory
// or for the conversation's own temporary folder, and the refusals tested share the code NotFound.
// The last test checks the name and JSON helpers without touching the disk.
std::string extra_with(const std::string& workspace) {
  Json extra = Json::object();
  extra["workspace"] = workspace;
  return common::json::to_text(extra);
}

class TunnelFilePort : public PortsFixture {
 protected:
  // The base set-up runs first, since the list is built on tunnel_repo. The id of the added folder
  // is kept because removal goes by id, not by path.
  void SetUp() override {
    PortsFixture::SetUp();
    list = std::make_shared<mirbex::tunnel::WorkspaceAllowList>(tunnel_repo, tree.guards());
    auto added = run(list->add((tree.home / "code" / "app").string()));
    ASSERT_TRUE(added);
    app_id = added->item.id;
    parts.work_dir = tree.work;
    parts.workspaces = list;
  }

  // Looks up through ports(), so a test that changes parts does so before its first call here.
  std::expected<std::string, PortError> root(const std::string& id) { return run(ports().root_of(id)); }

  mirbex::tunnel::testing::WorkspaceTree tree;
  std::shared_ptr<mirbex::tunnel::WorkspaceAllowList> list;
  std::string app_id;
};

// Rows differ from c-app in one respect each, so a refusal points at a single rule. A subfolder of
// the listed directory is refused, since listing a folder does not cover what lies below it.
TEST_F(TunnelFilePort, AnAllowListedWorkspaceIsItsOwnRoot) {
  const auto app = tree.home / "code" / "app";
  std::filesystem::create_directories(app / "src");
  store("c-app", extra_with(app.string()));
  store("c-sub", extra_with((app / "src").string()));
  store("c-link", extra_with(tree.link("to-app", app).string()));
  store("c-lib", extra_with((tree.home / "code" / "lib").string()));
  // Same listed folder as c-app, but the row belongs to another user.
  store("c-other-user", extra_with(app.string()), "someone-else");
  store("c-none");
  store("c-empty", extra_with(""));
  EXPECT_EQ(root("c-app"), app.string());
  // Reached through a link: the listed directory itself.
  EXPECT_EQ(root("c-link"), app.string());
  // c-missing is never stored; it gets the same answer as a row whose workspace is not allowed.
  const std::pair<const char*, PortError> refused[] = {
      {"c-sub", PortError::NotFound},        {"c-lib", PortError::NotFound},
      {"c-other-user", PortError::NotFound}, {"c-none", PortError::NotFound},
      {"c-empty", PortError::NotFound},      {"c-missing", PortError::NotFound},
  };
  for (const auto& [id, code] : refused) EXPECT_EQ(root(id).error(), code) << id;
}

TEST_F(TunnelFilePort, AFolderTakenOffTheListIsNoLongerARoot) {
  const auto app = tree.home / "code" / "app";
  store("c-app", extra_with(app.string()));
  // Shows the root was granted beforehand, so the later refusal comes from the removal; the folder
  // itself stays on disk.
  ASSERT_TRUE(root("c-app"));
  ASSERT_TRUE(run(list->remove(app_id)).value());
  EXPECT_EQ(root("c-app").error(), PortError::NotFound);
}

// A temporary folder needs no allow-list entry, but its name must fit the conversation's id and
// type, and it must exist.
TEST_F(TunnelFilePort, TheConversationsOwnTemporaryWorkspace) {
  const auto own = tree.temp_root / "mirbex-temp-c-temp";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(tree.temp_root / "mirbex-temp-c-stranger");
  store("c-temp", extra_with(own.string()));
  // The "/./" and the closing slash must not matter: the answer is the plain path under temp_root.
  // The doubled slash of c-doubled is treated likewise.
  store("c-spelled",
        extra_with((tree.work / "conversations" / "." / "mirbex-temp-c-spelled").string() + "/"));
  std::filesystem::create_directories(tree.temp_root / "mirbex-temp-c-spelled");
  store("c-doubled", extra_with(tree.temp_root.string() + "//mirbex-temp-c-doubled"));
  std::filesystem::create_directories(tree.temp_root / "mirbex-temp-c-doubled");
  // Named for another conversation, or for another agent type.
  store("c-borrow", extra_with((tree.temp_root / "mirbex-temp-c-stranger").string()));
  // An acp conversation takes its prefix from its backend, so a mirbex- name does not fit even
  // with the right id.
  store("c-acp", extra_with((tree.temp_root / "mirbex-temp-c-acp").string()), kUser, "acp");
  std::filesystem::create_directories(tree.temp_root / "mirbex-temp-c-acp");
  // Gone from the disk.
  store("c-gone", extra_with((tree.temp_root / "mirbex-temp-c-gone").string()));

  EXPECT_EQ(root("c-temp"), own.string());
  EXPECT_EQ(root("c-spelled"), (tree.temp_root / "mirbex-temp-c-spelled").string());
  EXPECT_EQ(root("c-doubled"), (tree.temp_root / "mirbex-temp-c-doubled").string());
  for (const char* id : {"c-borrow", "c-acp", "c-gone"})
    EXPECT_EQ(root(id).error(), PortError::NotFound) << id;
}

TEST_F(TunnelFilePort, AWorkspaceReplacedByALinkIsRefused) {
  const auto own = tree.temp_root / "mirbex-temp-c-temp";
  std::filesystem::create_directories(own);
  store("c-temp", extra_with(own.string()));
  ASSERT_TRUE(root("c-temp"));
  // The path has to be free before the link can be made; remove suffices as the folder is empty.
  std::filesystem::remove(own);
  // The stored path and the folder name still match, so only a look at the disk can tell that the
  // folder is now a link leading elsewhere.
  std::filesystem::create_directory_symlink(tree.outside, own);
  EXPECT_EQ(root("c-temp").error(), PortError::NotFound);

  // An allow-listed directory moved away and replaced by a link to another.
  const auto app = tree.home / "code" / "app";
  store("c-app", extra_with(app.string()));
  ASSERT_TRUE(root("c-app"));
  std::filesystem::rename(app, tree.home / "code" / "app-moved");
  // Both the list entry and the row still spell code/app, yet the path now resolves to code/lib,
  // which is not listed.
  std::filesystem::create_directory_symlink(tree.home / "code" / "lib", app);
  EXPECT_EQ(root("c-app").error(), PortError::NotFound);
}

TEST_F(TunnelFilePort, WithoutAnAllowListNoSessionHasARoot) {
  const auto own = tree.temp_root / "mirbex-temp-c-temp";
  std::filesystem::create_directories(own);
  store("c-temp", extra_with(own.string()));
  // Without a list even the conversation's own temporary folder is refused, though it needs no
  // entry on one.
  parts.workspaces = nullptr;
  EXPECT_EQ(root("c-temp").error(), PortError::NotFound);
}

TEST(TunnelFileNames, TemporaryNamesOfAConversation) {
  db::ConversationRow row;
  row.id = "c1";
  row.type = "mirbex";
  row.extra = "{}";
  // The mirbex type has two accepted names: id c1 gives mirbex-temp-c1 and tolvrs-temp-c1.
  EXPECT_EQ(files::temp_names_of(row), (std::vector<std::string>{"mirbex-temp-c1", "tolvrs-temp-c1"}));
  row.type = "acp";
  row.extra = R"({"backend":"claude"})";
  EXPECT_EQ(files::temp_names_of(row), (std::vector<std::string>{"claude-temp-c1"}));
  row.type = "unknown-kind";
  EXPECT_TRUE(files::temp_names_of(row).empty());
  row.type = "mirbex";
  row.extra = "not json";
  // Unreadable extra yields no names, even for a type whose names do not come from extra.
  EXPECT_TRUE(files::temp_names_of(row).empty());
  EXPECT_EQ(files::workspace_of(R"({"workspace":"/a"})"), "/a");
  // An empty string, a number and text that is not JSON all count as no workspace.
  EXPECT_FALSE(files::workspace_of(R"({"workspace":""})"));
  EXPECT_FALSE(files::workspace_of(R"({"workspace":3})"));
  EXPECT_FALSE(files::workspace_of("nope"));
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::testing
