// The whole system's conversations: a provider added in the settings and a
// conversation with the built-in engine on it whose file write runs once the
// user allows it; a conversation with a real ACP agent CLI (Claude's
// adapter, registered as a custom agent) whose shell command runs once the
// user allows it, offline inside a network of its own.

#include "real_agent_support.hpp"
#include "standin_llm.hpp"
#include "whole_system.hpp"

namespace whole_system_conversation_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;
namespace real = mirbex::ai_agent::testing;

using WholeSystemConversation = WholeSystem;

TEST_P(WholeSystemConversation, TheEngineOnANewProviderWritesAFileOnceTheUserAllowsIt) {
  const auto provider = add_provider();
  ASSERT_FALSE(provider.empty());
  // The settings page lists it; a browser session never sees its key in
  // clear (the desktop client, in local mode, does).
  const auto listed = send(RequestBuilder::get("/api/providers"));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(provider), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(kProviderKey) == std::string::npos, !local()) << listed.body;

  const auto id = engine_conversation(provider);
  ASSERT_FALSE(id.empty());
  llm.push(ScriptedReply::tools(
      {ScriptedToolCall{"w1", "Write", {{"file_path", "notes.txt"}, {"content", "milk"}}}}));
  llm.push(ScriptedReply::text_reply("Written to notes.txt."));
  const auto sent = send_message(id, "Write milk into notes.txt");
  ASSERT_EQ(sent.status, 202) << sent.body;

  const auto asked = permission_asked(id);
  ASSERT_TRUE(asked.is_object()) << "the write was never put to the user";
  EXPECT_FALSE(fs::exists(workspace_of(id) / "notes.txt")) << "written before the user allowed it";
  const auto allowed = answer_permission(id, asked, "proceed_once");
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  const auto done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_EQ(office::read_file(workspace_of(id) / "notes.txt"), "milk");
  EXPECT_NE(stored_reply_text(*server, id, session).find("Written to notes.txt."), std::string::npos);
  // One request for the call, one for its result.
  EXPECT_EQ(llm.request_count(), 2u);
}

TEST_P(WholeSystemConversation, AnAcpAgentCliAnswersAndRunsItsCommandOnceTheUserAllowsIt) {
  if (!mirbex::common::testing::in_private_network()) {
    if (auto why = real::real_agents_unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(real::rerun_this_test_in_private_network(), 0) << "the run in the private network";
    return;
  }
  const fs::path target = root / "agent-made.txt";
  real::StandinLlm agent_llm(target.string());
  const auto claude = std::find_if(real::kRealAgents.begin(), real::kRealAgents.end(),
                                   [](const auto& agent) { return agent.name == "claude-agent-acp"; });
  ASSERT_NE(claude, real::kRealAgents.end());
  const auto command = real::real_agent_command(*claude, home, agent_llm.base_url(), home);
  Json env = Json::array();
  for (const auto& [name, value] : command.env) env.push_back({{"name", name}, {"value", value}});
  env.push_back({{"name", "CLAUDE_CODE_MAX_RETRIES"}, {"value", "0"}});
  const auto made = send(RequestBuilder::post("/api/agents/custom")
                             .json(Json{
                                 {"name", "Claude over the stand-in"},
                                 {"command", command.command},
                                 {"args", command.args},
                                 {"env",
                                  env}}.dump()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent_id = json_of(made.body)["data"].value("id", "");
  ASSERT_FALSE(agent_id.empty()) << made.body;
  const auto id = server->create_conversation(
      Json{{"type", "acp"}, {"name", "Claude"}, {"extra", {{"agent_id", agent_id}}}}.dump(), session);
  ASSERT_FALSE(id.empty());

  // A streamed answer.
  ASSERT_EQ(send_message(id, "Say hello [[stream]]").status, 202);
  const auto first = events->wait_for("turn.completed", id, 180s);
  ASSERT_TRUE(first.is_object()) << "no turn.completed";
  EXPECT_EQ(first["data"]["outcome"], "ok") << first.dump();
  EXPECT_NE(streamed_text(*events, id).find("hello from the stand-in"), std::string::npos)
      << streamed_text(*events, id);

  // A command the agent asks for first; allowed once, it runs.
  const auto before = events->count();
  ASSERT_EQ(send_message(id, "Make the file [[tool]]").status, 202);
  const auto asked = permission_asked(id, before, 180s);
  ASSERT_TRUE(asked.is_object()) << "the command was never put to the user";
  EXPECT_FALSE(fs::exists(target));
  std::string allow_once;
  for (const auto& option : asked["data"].value("options", Json::array()))
    if (option.value("kind", "") == "allow_once") allow_once = option.value("option_id", "");
  ASSERT_FALSE(allow_once.empty()) << asked.dump();
  const auto allowed = answer_permission(id, asked, allow_once);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  const auto done = events->wait_for("turn.completed", id, 180s, 2);
  ASSERT_TRUE(done.is_object()) << "no turn.completed after the command";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_NE(stored_reply_text(*server, id, session).find("done"), std::string::npos)
      << stored_reply_text(*server, id, session);
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemConversation, kModes, mode_name);

}  // namespace whole_system_conversation_tests
