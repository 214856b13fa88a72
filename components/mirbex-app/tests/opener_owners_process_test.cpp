// The opener of a normal-mode server with two users, over loopback HTTP to
// the real executable: what each user may open, reveal or open a folder
// with. The launchers are the stand-ins of a desktop of the test's own,
// the server's whole PATH, that record what they were handed (nothing real
// starts, whatever the machine has installed). A folder outside the allowed folders counts
// for the server's owner (the system user, whose desktop it is) when it is
// the workspace of one of the owner's conversations; a second user reaches
// the allowed folders only, whatever folder they name as a conversation's
// workspace: /etc, the owner's workspace. The data folder opens for no one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "two_users_process.hpp"

namespace opener_owners_process_test {

using namespace mirbex::app::testing::e2e;
namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::app::testing::lines_of;

// The stand-in desktop: each launcher appends "<name> <args...>" to
// `record`.
std::vector<std::string> launcher_env(const fs::path& base) {
  const mirbex::app::testing::DesktopStandIns desktop(base / "desktop", base / "record");
  for (const std::string name : {"code", "dbus-send", "gdbus"}) desktop.records(name);
  auto env = desktop.env();
  env.push_back("HOME=" + (base / "home").string());
  env.push_back("TMPDIR=" + (base / "temp").string());
  return env;
}

class OpenerOwners : public TwoUsersProcess {
 protected:
  std::vector<std::string> server_env() override { return launcher_env(tmp.path); }

  // Every opener route on `folder` (and on `file`, a file inside it) by the
  // token's user: the statuses, one per route.
  std::vector<int> open_all(const fs::path& folder, const fs::path& file, const std::string& token) {
    const std::vector<std::pair<std::string, Json>> calls = {
        {"open-file", {{"file_path", file.string()}}},
        {"show-item-in-folder", {{"file_path", file.string()}}},
        {"show-item-in-folder", {{"file_path", folder.string()}}},
        {"open-folder-with", {{"folder_path", folder.string()}, {"tool", "explorer"}}},
        {"open-folder-with", {{"folder_path", folder.string()}, {"tool", "terminal"}}},
        {"open-folder-with", {{"folder_path", folder.string()}, {"tool", "vscode"}}},
    };
    std::vector<int> statuses;
    for (const auto& [route, body] : calls) {
      const auto reply = server->send(RequestBuilder::post("/api/shell/" + route).json(body.dump()), token);
      statuses.push_back(reply.status);
      if (reply.status != 200) {
        // The refusal names the route's own field.
        const auto refused = json_of(reply.body);
        EXPECT_EQ(refused["code"], "PATH_OUTSIDE_SANDBOX") << route << ": " << reply.body;
        EXPECT_EQ(refused["details"]["field"], body.contains("file_path") ? "file_path" : "folder_path")
            << route << ": " << reply.body;
        EXPECT_EQ(refused["details"]["operation"], "access") << route << ": " << reply.body;
      }
    }
    return statuses;
  }
};

TEST_F(OpenerOwners, EachUserOpensOnlyWhatTheyReachOtherwise) {
  // Bob names the owner's workspace and /etc as his own.
  const auto [owners, bobs] = name_the_workspaces();
  std::ofstream(server->data() / "note.txt") << "the server's";
  const auto data = fs::canonical(server->data());

  const std::vector<int> opens(6, 200);
  const std::vector<int> refused(6, 403);
  struct Case {
    const char* what;
    fs::path folder;
    fs::path file;
    const std::string* token;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"the owner's own workspace, outside the allowed folders", owners, owners / "readme.md", &owner_token,
       opens},
      {"Bob's own workspace, in his home folder", bobs, bobs / "readme.md", &bob_token, opens},
      {"the owner's workspace, named by Bob too", owners, owners / "readme.md", &bob_token, refused},
      {"/etc, named by Bob as his workspace", "/etc", "/etc/passwd", &bob_token, refused},
      {"the data folder, for Bob", data, data / "note.txt", &bob_token, refused},
      {"the data folder, for the owner", data, data / "note.txt", &owner_token, refused},
  };
  std::size_t launched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_all(c.folder, c.file, *c.token), c.statuses);
    launched += static_cast<std::size_t>(std::ranges::count(c.statuses, 200));
  }
  // Each launch that was answered 200 reached its stand-in, and no other.
  ASSERT_TRUE(
      mirbex::common::testing::wait_until([&] { return lines_of(base / "record").size() >= launched; }));
  const auto record = lines_of(base / "record");
  EXPECT_EQ(record.size(), launched);
  // No launcher is given a name of /etc or of the data folder.
  for (const auto& line : record) {
    EXPECT_EQ(line.find("/etc"), std::string::npos) << line;
    EXPECT_EQ(line.find(data.string()), std::string::npos) << line;
  }
}

}  // namespace opener_owners_process_test
