// The data folder after a run that reaches the writers a user reaches: a
// conversation on the built-in engine (its session files), one with an ACP
// agent (the agent process registry), an extension disabled and enabled
// (the extension states), a skill imported from a folder of the user's (its
// copy), an assistant rule written and a skill path added. Nothing in it is
// open to another user: folders 0700, files 0600 (0700 for a program the
// owner may run).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace data_folder_run_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

// Writes a file of the test with mode `mode`, its folders made as needed.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The paths below `root` (itself included) that another user could reach
// if it could enter the folder: any group or other bit, or a set-id or
// sticky bit. One per line, with its mode.
std::string open_to_others(const fs::path& root) {
  std::string found;
  const auto check = [&found](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 07077) != 0) found += fmt::format("{:04o} {}\n", mode, path.string());
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return found;
}

TEST(DataFolderRun, NothingTheServerWroteIsOpenToAnotherUser) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp{"mirbex-data-run"};
  CoreServer server{tmp.path};
  // An extension the user put in the data folder, as private as the folder.
  fs::create_directories(server.data() / "extensions" / "notes");
  fs::permissions(server.data(), fs::perms::owner_all);
  fs::permissions(server.data() / "extensions", fs::perms::owner_all);
  fs::permissions(server.data() / "extensions" / "notes", fs::perms::owner_all);
  write_file(server.data() / "extensions" / "notes" / "mirbex-extension.json",
             R"({"name":"notes","version":"1.2.0"})", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NO_FATAL_FAILURE(server.start());
  EventSocket events(server.port(), CoreServer::token_of());
  ASSERT_TRUE(events.upgraded());

  // A turn on the built-in engine.
  StandInLlm llm;
  const auto provider = server.add_provider("anthropic", llm.base_url());
  const auto engine = server.create_conversation(Json{
      {"type", "mirbex"},
      {"name", "engine"},
      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
      {"extra", Json::object()}}.dump());
  ASSERT_FALSE(engine.empty());
  ScriptedReply reply;
  reply.text = {"hello"};
  llm.push(reply);
  ASSERT_EQ(server.send_message(engine, R"({"content":"hi"})").status, 202);
  const auto done = events.wait_for("turn.completed", engine, 60s);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();

  // A turn with an ACP agent of our own.
  const Json agent = {
      {"name", "Deaf agent"},
      {"command", "/usr/bin/python3"},
      {"args", Json::array({MIRBEX_E2E_FIXTURES "/deaf_acp_agent.py", (tmp.path / "deaf.pid").string()})},
      {"env", Json::array()}};
  const auto made = server.send(RequestBuilder::post("/api/agents/custom").json(agent.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const auto acp = server.create_conversation(Json{
      {"type", "acp"}, {"name", "acp"}, {"extra", {{"agent_id", json_of(made.body)["data"].value("id", "")}}}}
                                                  .dump());
  ASSERT_FALSE(acp.empty());
  ASSERT_EQ(server.send_message(acp, R"({"content":"hi"})").status, 202);
  ASSERT_TRUE(events.wait_for("message.stream", acp, 60s).is_object());
  EXPECT_TRUE(fs::exists(server.data() / "runtime" / "agent-process-registry.json"));

  // An extension disabled and enabled again.
  for (const char* route : {"/api/extensions/disable", "/api/extensions/enable"}) {
    const auto changed = server.send(RequestBuilder::post(route).json(R"({"name":"notes"})"));
    EXPECT_EQ(changed.status, 200) << route << " " << changed.body;
  }

  // A skill imported from a folder of the user's, whose files any user may
  // read and whose script anyone may run.
  const auto skill = tmp.path / "my-skills" / "demo";
  write_file(skill / "SKILL.md", "---\nname: demo\ndescription: a demo skill\n---\nDo the demo.\n",
             fs::perms(0644));
  write_file(skill / "scripts" / "run.sh", "#!/bin/sh\necho demo\n", fs::perms(0755));
  const auto imported = server.send(
      RequestBuilder::post("/api/skills/import").json(Json{{"skill_path", skill.string()}}.dump()));
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_TRUE(fs::exists(server.data() / "skills" / "demo" / "scripts" / "run.sh"));

  // An assistant's rule, and a folder of skills of another tool.
  const auto rule = server.send(RequestBuilder::post("/api/skills/assistant-rule/write")
                                    .json(R"({"assistant_id":"helper","content":"Be brief."})"));
  EXPECT_EQ(rule.status, 200) << rule.body;
  fs::create_directories(tmp.path / "other-skills");
  const auto path =
      server.send(RequestBuilder::post("/api/skills/external-paths")
                      .json(Json{{"name", "other"}, {"path", (tmp.path / "other-skills").string()}}.dump()));
  EXPECT_EQ(path.status, 200) << path.body;

  server.stop();
  EXPECT_TRUE(fs::exists(server.data() / "extension-states.json"));
  EXPECT_FALSE(fs::is_empty(server.data() / "mirbex-cli-sessions"));
  EXPECT_EQ(open_to_others(server.data()), "");
}

}  // namespace data_folder_run_tests
