#pragma once
// A normal-mode server process with two users, the server's owner (the
// system user) and "bob", for the tests of what each user may reach: the
// home and temporary folders are folders of the test (with "outside"
// beside them, under none of the allowed folders), and a conversation of
// either user names a folder as its workspace.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::app::testing::e2e {

class TwoUsersProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto* sub : {"home", "temp", "outside"}) std::filesystem::create_directories(tmp.path / sub);
    base = std::filesystem::canonical(tmp.path);
    server.emplace(tmp.path, server_env());
    ASSERT_NO_FATAL_FAILURE(server->start());
    bob = server->add_user("bob");
    ASSERT_FALSE(bob.empty());
    owner_token = CoreServer::token_of();
    bob_token = CoreServer::token_of(bob);
  }

  // The server's environment: HOME and TMPDIR, and what a test adds.
  virtual std::vector<std::string> server_env() {
    return {"HOME=" + (tmp.path / "home").string(), "TMPDIR=" + (tmp.path / "temp").string()};
  }

  // A conversation of the token's user with `folder` as its workspace.
  void name_workspace(const std::filesystem::path& folder, const std::string& token) {
    const auto id =
        server->create_conversation(Json{{"type", "acp"},
                                         {"name", "w"},
                                         {"extra", {{"backend", "claude"}, {"workspace", folder.string()}}}}
                                        .dump(),
                                    token);
    ASSERT_FALSE(id.empty());
  }

  // The owner's workspace outside the allowed folders and Bob's in the home
  // folder, each with a readme.md and a pic.png, each named by its user;
  // Bob names the owner's workspace and /etc as his own too.
  struct Workspaces {
    std::filesystem::path owners;
    std::filesystem::path bobs;
  };
  Workspaces name_the_workspaces() {
    Workspaces made{base / "outside" / "owner-project", base / "home" / "bob-project"};
    for (const auto& folder : {made.owners, made.bobs}) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "readme.md") << "hi";
      std::ofstream(folder / "pic.png") << "PNG";
    }
    name_workspace(made.owners, owner_token);
    name_workspace(made.bobs, bob_token);
    name_workspace(made.owners, bob_token);
    name_workspace("/etc", bob_token);
    return made;
  }

  mirbex::common::testing::TempDir tmp{"mirbex-two-users"};
  std::filesystem::path base;
  std::optional<CoreServer> server;
  std::string bob, owner_token, bob_token;
};

}  // namespace mirbex::app::testing::e2e
