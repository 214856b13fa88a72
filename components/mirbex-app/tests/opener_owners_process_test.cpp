// The opener of a normal-mode server with two users, over loopback HTTP to
// the real executable: what each user may open, reveal or open a folder
// with. The launchers on PATH are stand-ins that record what they were
// handed (nothing real starts). A folder outside the allowed folders counts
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

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace opener_owners_process_test {

using namespace mirbex::app::testing::e2e;
namespace fs = std::filesystem;
using mirbex::Json;

// The stand-in launchers: each appends "<name> <args...>" to `record`.
std::vector<std::string> launcher_env(const fs::path& base) {
  const auto bin = base / "bin";
  fs::create_directories(bin);
  for (const std::string name : {"xdg-open", "gnome-terminal", "code", "dbus-send", "gdbus"}) {
    std::ofstream(bin / name) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << (base / "record").string()
                              << "'\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  return {"PATH=" + bin.string() + ":/bin", "HOME=" + (base / "home").string(),
          "TMPDIR=" + (base / "temp").string()};
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OpenerOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto* sub : {"home", "temp", "outside"}) fs::create_directories(tmp.path / sub);
    base = fs::canonical(tmp.path);
    ASSERT_NO_FATAL_FAILURE(server.start());
    bob = server.add_user("bob");
    ASSERT_FALSE(bob.empty());
    owner_token = CoreServer::token_of();
    bob_token = CoreServer::token_of(bob);
  }

  // A conversation of the token's user with `folder` as its workspace.
  void name_workspace(const fs::path& folder, const std::string& token) {
    const auto id =
        server.create_conversation(Json{{"type", "acp"},
                                        {"name", "w"},
                                        {"extra", {{"backend", "claude"}, {"workspace", folder.string()}}}}
                                       .dump(),
                                   token);
    ASSERT_FALSE(id.empty());
  }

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
      const auto reply = server.send(RequestBuilder::post("/api/shell/" + route).json(body.dump()), token);
      statuses.push_back(reply.status);
      if (reply.status != 200) {
        EXPECT_NE(reply.body.find("PATH_OUTSIDE_SANDBOX"), std::string::npos) << route << ": " << reply.body;
      }
    }
    return statuses;
  }

  mirbex::common::testing::TempDir tmp{"mirbex-opener-owners"};
  fs::path base;
  CoreServer server{tmp.path, launcher_env(tmp.path)};
  std::string bob, owner_token, bob_token;
};

TEST_F(OpenerOwners, EachUserOpensOnlyWhatTheyReachOtherwise) {
  const auto owners = base / "outside" / "owner-project";  // outside the allowed folders
  const auto bobs = base / "home" / "bob-project";         // in the home folder
  for (const auto& folder : {owners, bobs}) {
    fs::create_directories(folder);
    std::ofstream(folder / "readme.md") << "hi";
  }
  name_workspace(owners, owner_token);
  name_workspace(bobs, bob_token);
  // Bob names the owner's workspace, /etc and the data folder as his own.
  name_workspace(owners, bob_token);
  name_workspace("/etc", bob_token);
  std::ofstream(server.data() / "note.txt") << "the server's";
  const auto data = fs::canonical(server.data());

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
  for (const auto& line : record) {
    EXPECT_EQ(line.find("/etc"), std::string::npos) << line;
    EXPECT_EQ(line.find(data.string()), std::string::npos) << line;
  }
}

}  // namespace opener_owners_process_test
