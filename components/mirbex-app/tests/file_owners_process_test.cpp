// The file routes of a normal-mode server with two users, over loopback
// HTTP to the real executable: what a workspace named by a request lets each
// user read. A folder outside the allowed folders widens a read for the
// server's owner (the system user) when it is the workspace of one of the
// owner's conversations; a second user reaches the allowed folders only,
// whatever folder they name as a conversation's workspace (/etc, the
// owner's workspace), and is refused with the field that carried the path.
// A workspace inside the allowed folders reads the same for both.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "two_users_process.hpp"

namespace file_owners_process_test {

using namespace mirbex::app::testing::e2e;
namespace fs = std::filesystem;
using mirbex::Json;

class FileOwners : public TwoUsersProcess {
 protected:
  // The reply of `route` with `body`, as the token's user.
  Json call(const std::string& route, const Json& body, const std::string& token) {
    const auto reply = server->send(RequestBuilder::post("/api/fs/" + route).json(body.dump()), token);
    auto parsed = mirbex::common::json::parse(reply.body);
    Json out = parsed ? *parsed : Json(reply.body);
    out["status"] = reply.status;
    return out;
  }
};

TEST_F(FileOwners, AWorkspaceWidensReadsOutsideTheAllowedFoldersForTheOwnerOnly) {
  // Bob names the owner's workspace and /etc as his own.
  const auto [owners, bobs] = name_the_workspaces();
  ASSERT_TRUE(fs::exists("/etc/passwd"));

  struct Route {
    const char* route;
    const char* file_field;  // the field of the file, else the workspace alone
    const char* refused_field;
  };
  const Route routes[] = {
      {"read", "path", "path"},
      {"read-buffer", "path", "path"},
      {"metadata", "path", "path"},
      {"image-base64", "path", "path"},
      {"snapshot/init", nullptr, "workspace"},
      {"office-watch/start", nullptr, "workspace"},
  };
  struct Case {
    const char* what;
    fs::path workspace;
    fs::path file;
    const std::string* token;
    bool allowed;
  };
  const Case cases[] = {
      {"the owner's own workspace, outside the allowed folders", owners, owners / "readme.md", &owner_token,
       true},
      {"Bob's own workspace, in his home folder", bobs, bobs / "readme.md", &bob_token, true},
      {"the owner's workspace, named by Bob too", owners, owners / "readme.md", &bob_token, false},
      {"/etc, named by Bob as his workspace", "/etc", "/etc/passwd", &bob_token, false},
  };
  for (const auto& c : cases) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(c.what) + ": " + r.route);
      Json body{{"workspace", c.workspace.string()}};
      if (r.file_field != nullptr) {
        const bool image = std::string_view(r.route) == "image-base64" && c.file.filename() == "readme.md";
        body[r.file_field] = (image ? c.file.parent_path() / "pic.png" : c.file).string();
      }
      const auto reply = call(r.route, body, *c.token);
      if (c.allowed) {
        EXPECT_EQ(reply["status"], 200) << reply.dump();
        continue;
      }
      EXPECT_EQ(reply["status"], 403) << reply.dump();
      EXPECT_EQ(reply["code"], "PATH_OUTSIDE_SANDBOX") << reply.dump();
      EXPECT_EQ(reply["details"]["field"], r.refused_field) << reply.dump();
      EXPECT_FALSE(reply.contains("data")) << reply.dump();
    }
  }
  // What Bob was refused stays readable for the owner, and /etc (no
  // workspace of the owner's) for no one.
  EXPECT_EQ(call("read", {{"path", (owners / "readme.md").string()}, {"workspace", owners.string()}},
                 owner_token)["data"],
            "hi");
  EXPECT_EQ(call("read", {{"path", "/etc/passwd"}, {"workspace", "/etc"}}, owner_token)["status"], 403);
}

// A hard link of the data key in Bob's workspace is the data folder for
// every user: no read, no open, and a snapshot of the workspace neither
// stores it nor gives its baseline.
TEST_F(FileOwners, AHardLinkOfTheDataKeyIsTheDataFolderForEveryUser) {
  const auto [owners, bobs] = name_the_workspaces();
  std::filesystem::create_hard_link(server->data() / "data-key", bobs / "key");
  const auto path = (bobs / "key").string();
  for (const auto* token : {&owner_token, &bob_token}) {
    SCOPED_TRACE(token == &bob_token ? "Bob" : "the owner");
    for (const char* route : {"read", "read-buffer", "metadata"}) {
      SCOPED_TRACE(route);
      const auto reply = call(route, {{"path", path}, {"workspace", bobs.string()}}, *token);
      EXPECT_EQ(reply["status"], 403) << reply.dump();
      EXPECT_FALSE(reply.contains("data")) << reply.dump();
    }
    const auto opened = server->send(
        RequestBuilder::post("/api/shell/open-file").json(Json{{"file_path", path}}.dump()), *token);
    EXPECT_EQ(opened.status, 403) << opened.body;
    EXPECT_EQ(call("snapshot/init", {{"workspace", bobs.string()}}, *token)["status"], 200);
    const auto baseline =
        call("snapshot/baseline", {{"workspace", bobs.string()}, {"file_path", "key"}}, *token);
    EXPECT_EQ(baseline["status"], 400) << baseline.dump();
    EXPECT_EQ(
        call("snapshot/baseline", {{"workspace", bobs.string()}, {"file_path", "readme.md"}}, *token)["data"],
        "hi");
    EXPECT_EQ(call("snapshot/dispose", {{"workspace", bobs.string()}}, *token)["status"], 200);
  }
}

}  // namespace file_owners_process_test
