// Team records read from and written to their stored JSON, the enumeration
// texts and the error texts.

#include "mirbex/team/types.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "mirbex/team/wake.hpp"

namespace mirbex::team {
namespace {

namespace record = common::record;

// The first agent uses older spellings (camelCase keys, "leader", "active"), the second mostly the
// current ones plus an unknown key, `extra`, which is neither an error nor written back. The
// output is compared as exact text, so renaming a key, reordering keys or writing an empty
// optional field breaks this test.
TEST(TeamAgentJson, ReadsAliasesAndWritesTheOneTextInKeyOrder) {
  const auto agents = read_agents(
      R"([{"slotId":"s1","agentName":"Ann","role":"leader","conversationId":"c1","agentType":"claude",)"
      R"("customAgentId":"x","status":"active","conversationType":"acp","cliPath":"/bin/a"},)"
      R"({"name":"Bob","role":"teammate","conversation_id":"c2","backend":"codex","status":null,"extra":1}])");
  ASSERT_TRUE(agents) << agents.error().message;
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].role, TeammateRole::Lead);
  EXPECT_EQ((*agents)[0].status, TeammateStatus::Working);
  // A missing `slot_id` or `model` reads as an empty string and is written back as `""`. The
  // optional fields behave differently: Bob has no `custom_agent_id`, `conversation_type` or
  // `cli_path`, and those keys do not appear in the output.
  EXPECT_EQ((*agents)[1].slot_id, "");
  EXPECT_EQ((*agents)[1].model, "");
  // An explicit null status counts as no status, and the key is then left out when written.
  EXPECT_EQ((*agents)[1].status, std::nullopt);
  EXPECT_EQ(
      write_agents(*agents),
      R"([{"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1","backend":"claude","model":"",)"
      R"("custom_agent_id":"x","status":"working","conversation_type":"acp","cli_path":"/bin/a"},)"
      R"({"slot_id":"","name":"Bob","role":"teammate","conversation_id":"c2","backend":"codex","model":""}])");
}

// Reading accepts more texts than writing produces. A stored "pending" reads as Idle and is
// written as "idle", so a read followed by a write normalises the older text instead of preserving
// it.
TEST(TeamAgentJson, StatusAndRoleTexts) {
  struct Case {
    const char* text;
    std::optional<TeammateStatus> read;
    const char* written;
  };
  // The "Idle" row shows that matching is case-sensitive; its `written` text is never compared
  // because the loop moves on after the failed read.
  const Case cases[] = {
      {"idle", TeammateStatus::Idle, "idle"},
      {"pending", TeammateStatus::Idle, "idle"},
      {"active", TeammateStatus::Working, "working"},
      {"working", TeammateStatus::Working, "working"},
      {"thinking", TeammateStatus::Thinking, "thinking"},
      {"tool_use", TeammateStatus::ToolUse, "tool_use"},
      {"completed", TeammateStatus::Completed, "completed"},
      {"error", TeammateStatus::Error, "error"},
      {"failed", TeammateStatus::Error, "error"},
      {"Idle", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = record::read_json<TeammateStatus>(Json(c.text));
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.text;
    if (!got) {
      // The error must list every accepted text, aliases included, in this order, so adding or
      // moving a status alias changes this message too.
      EXPECT_NE(
          got.error().message.find(
              "expected one of `idle`, `pending`, `active`, `working`, `thinking`, `tool_use`, `completed`, "
              "`error`, `failed`"),
          std::string::npos)
          << got.error().message;
      continue;
    }
    EXPECT_EQ(*got, *c.read) << c.text;
    EXPECT_EQ(to_string(*got), c.written);
  }
  EXPECT_EQ(record::read_json<TeammateRole>(Json("leader")).value(), TeammateRole::Lead);
  EXPECT_EQ(to_string(TeammateRole::Lead), "lead");
  auto bad_role = record::read_json<TeammateRole>(Json("boss"));
  ASSERT_FALSE(bad_role);
  EXPECT_NE(bad_role.error().message.find("`lead`, `leader`, `teammate`"), std::string::npos);
}

// Exactly one required key is absent on each pass, so the error can be tied to that key by name.
// These are the keys without a default, unlike `slot_id` and `model`.
TEST(TeamAgentJson, MissingRequiredKeysAndRepeatedKeysFail) {
  const char* base_keys[] = {"name", "role", "conversation_id", "backend"};
  for (const char* missing : base_keys) {
    // Built anew on every pass, so a key erased for one case is present again in the next.
    Json agent = {{"name", "a"}, {"role", "lead"}, {"conversation_id", "c"}, {"backend", "b"}};
    agent.erase(missing);
    auto got = read_agents(Json::array({agent}).dump());
    ASSERT_FALSE(got) << missing;
    EXPECT_NE(got.error().message.find(std::string("missing field `") + missing + "`"), std::string::npos)
        << got.error().message;
  }
  // The repeated key is given as raw text, and the reader has to reject it rather than let "a" or
  // "b" win.
  auto twice = read_agents(R"([{"name":"a","name":"b","role":"lead","conversation_id":"c","backend":"b"}])");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `name`"), std::string::npos) << twice.error().message;
  // An array element that is not an object fails with a message naming the expected type.
  auto not_object = read_agents(R"([1])");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message.find("struct TeamAgent"), std::string::npos)
      << not_object.error().message;
}

// The values are positional, so a reordering of the row's fields shows up here. The tests rely on
// "t1" in error prefixes, on "s1" as the lead agent, and on 10 and 20 as the creation and update
// times.
db::TeamRow team_row(std::string agents, std::string workspace) {
  return {"t1", "u1", "Team", std::move(workspace), "shared", std::move(agents), "s1", std::nullopt,
          "1",  10,   20};
}

// A bad agents text makes the whole team unreadable, while a blank workspace is only treated as
// absent.
TEST(TeamFromRow, WorkspaceAndUnreadableAgents) {
  const std::string agents =
      R"([{"slot_id":"s1","name":"a","role":"lead","conversation_id":"c","backend":"b"}])";
  struct Case {
    std::string workspace;
    std::optional<std::string> read;
  };
  // Blankness is judged on the trimmed text, but a workspace that has content is kept as stored: "
  // /w " keeps both its spaces.
  const Case cases[] = {{"", std::nullopt}, {"  \t", std::nullopt}, {" /w ", " /w "}, {"/w", "/w"}};
  for (const auto& c : cases) {
    auto team = Team::from_row(team_row(agents, c.workspace));
    ASSERT_TRUE(team) << team.error().to_string();
    EXPECT_EQ(team->workspace, c.read) << "[" << c.workspace << "]";
    EXPECT_EQ(team->agents.size(), 1u);
    EXPECT_EQ(team->lead_agent_id, "s1");
    EXPECT_EQ(team->created_at, 10);
    EXPECT_EQ(team->updated_at, 20);
  }
  // Three ways to fail: text that is not JSON, an agent lacking required keys, and an unknown
  // role. All give the Json kind, with the team id in the message so that the bad row can be
  // found.
  for (const std::string broken : {"not json", R"([{"name":"a"}])",
                                   R"([{"name":"a","role":"chief",)"
                                   R"("conversation_id":"c","backend":"b"}])"}) {
    auto team = Team::from_row(team_row(broken, "/w"));
    ASSERT_FALSE(team) << broken;
    EXPECT_EQ(team.error().kind(), TeamError::Kind::Json);
    EXPECT_TRUE(team.error().to_string().starts_with("JSON error: team t1: ")) << team.error().to_string();
  }
}

// The defaults form a readable task with no dependencies and no metadata, so each case spells out
// only the columns it is about.
db::TeamTaskRow task_row(std::string status, std::string blocked_by = "[]", std::string blocks = "[]",
                         std::optional<std::string> metadata = std::nullopt) {
  return {"k1",
          "t1",
          "Do",
          std::nullopt,
          std::move(status),
          std::nullopt,
          std::move(blocked_by),
          std::move(blocks),
          std::move(metadata),
          1,
          2};
}

// An unknown status does not fail the row: "done" and the wrongly cased "In_Progress" both become
// Pending. Unreadable lists or metadata, in contrast, fail the whole task.
TEST(TeamTaskFromRow, StatusByExactTextAndUnreadableLists) {
  const std::pair<const char*, TaskStatus> statuses[] = {
      {"pending", TaskStatus::Pending},     {"in_progress", TaskStatus::InProgress},
      {"completed", TaskStatus::Completed}, {"deleted", TaskStatus::Deleted},
      {"In_Progress", TaskStatus::Pending}, {"done", TaskStatus::Pending}};
  for (const auto& [text, status] : statuses)
    EXPECT_EQ(TeamTask::from_row(task_row(text))->status, status) << text;

  auto task = TeamTask::from_row(task_row("pending", R"(["a","b"])", R"(["c"])", R"({"k":1})"));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->blocked_by, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(task->blocks, (std::vector<std::string>{"c"}));
  EXPECT_EQ(task->metadata, Json({{"k", 1}}));

  struct Broken {
    db::TeamTaskRow row;
    const char* prefix;
  };
  // Each row spoils one column, and the prefix must name that column and the task. `[1]` is a list
  // with a wrong element type, `{}` is not a list, and an empty metadata string is an error
  // although absent metadata is accepted.
  const Broken broken[] = {{task_row("pending", "[1]"), "JSON error: task k1 blocked_by: "},
                           {task_row("pending", "[]", "{}"), "JSON error: task k1 blocks: "},
                           {task_row("pending", "[]", "[]", ""), "JSON error: task k1 metadata: "}};
  for (const auto& b : broken) {
    auto got = TeamTask::from_row(b.row);
    ASSERT_FALSE(got) << b.prefix;
    EXPECT_TRUE(got.error().to_string().starts_with(b.prefix)) << got.error().to_string();
  }
}

// The two columns are treated differently: an unknown type yields no message at all, whereas
// unreadable files cost only the file list and the message is still delivered.
TEST(MailboxMessageFromRow, TypesAndFiles) {
  // One row serves all cases; the loop replaces its type and files and leaves the sender as
  // "user".
  db::MailboxMessageRow row{"m1", "t1", "s2", "user", "message", "hi", std::nullopt, std::nullopt, false, 5};
  struct Case {
    const char* type;
    std::optional<std::string> files;
    bool present;
    std::optional<std::vector<std::string>> read_files;
  };
  // An empty list reads the same as no files, so callers see either nothing or a list with
  // entries. "Message" is refused because the type match is case-sensitive.
  const Case cases[] = {
      {"message", std::nullopt, true, std::nullopt},
      {"idle_notification", "[]", true, std::nullopt},
      {"shutdown_request", "not json", true, std::nullopt},
      {"message", R"(["/a","/b"])", true, std::vector<std::string>{"/a", "/b"}},
      {"Message", std::nullopt, false, std::nullopt},
      {"notice", R"(["/a"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    row.type = c.type;
    row.files = c.files;
    auto message = MailboxMessage::from_row(row);
    ASSERT_EQ(message.has_value(), c.present) << c.type;
    // Without a message there is nothing to dereference, so refused types stop here.
    if (!message) continue;
    EXPECT_EQ(to_string(message->msg_type), c.type);
    EXPECT_EQ(message->files, c.read_files) << c.type;
    EXPECT_EQ(message->from_agent_id, "user");
  }
}

// The texts are compared whole, prefix and detail together. A wrapped database error shows its own
// text, "Record not found: task k", with no further prefix added by the team error.
TEST(TeamErrorText, EveryKindDisplaysItsPrefix) {
  const std::pair<TeamError, const char*> cases[] = {
      {TeamError::team_not_found("t"), "Team not found: t"},
      {TeamError::agent_not_found("s"), "Agent not found: s"},
      {TeamError::task_not_found("k"), "Task not found: k"},
      {TeamError::invalid_request("x"), "Invalid request: x"},
      {TeamError::leader_only("x"), "Leader-only action: x"},
      {TeamError::forbidden("x"), "Forbidden: x"},
      {TeamError::session_not_found("t"), "Session not found: t"},
      {TeamError::blocked_task_not_found("k"), "Blocked task not found: k"},
      {TeamError::backend_not_allowed("b"), "Backend not allowed: b"},
      {TeamError::agent_name_taken("alice"), "Agent name already taken: alice"},
      {TeamError::workspace_path_unavailable("/w"), "Workspace path is unavailable: /w"},
      {TeamError::workspace_path_runtime_unavailable("d"),
       "Workspace path is unavailable during execution: d"},
      {TeamError(db::DbError::not_found("task k")), "Record not found: task k"},
      {TeamError::json("bad"), "JSON error: bad"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  EXPECT_EQ(AgentTurnExecutionError::skipped("busy").to_string(), "agent turn skipped: busy");
  EXPECT_EQ(AgentTurnExecutionError::failed("boom").to_string(), "agent turn failed: boom");
}

TEST(TeamAgentResponse, FromSlotWithAndWithoutStatus) {
  // Positional again: the `std::nullopt` is the status, followed by the conversation type "acp"
  // and the CLI path "/x".
  TeamAgent agent{"s1", "Ann", TeammateRole::Lead, "c1", "claude", "m", "ca", std::nullopt, "acp", "/x"};
  auto response = agent.to_response_with_icon(std::nullopt);
  // Absent status and icon are left out of the JSON, while `pending_confirmations` is written even
  // at 0. The conversation type and CLI path are set on the agent but do not reach the response.
  EXPECT_EQ(
      record::write_text(response),
      R"({"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1","backend":"claude","model":"m",)"
      R"("custom_agent_id":"ca","pending_confirmations":0})");
  // With a status set, the response carries the same text as the stored form, "tool_use", as a
  // plain string.
  agent.status = TeammateStatus::ToolUse;
  response = agent.to_response_with_icon("icon.png");
  EXPECT_EQ(response.status, "tool_use");
  EXPECT_EQ(response.icon, "icon.png");
}

// Casting the index ties each text to its enumerator's numeric value: 2 must be
// "mcp_send_message". Inserting or reordering enumerators therefore fails here, even if every text
// is still correct.
TEST(TeamWakeSourceText, ElevenTextsInOrder) {
  const char* texts[] = {
      "user_message",       "user_intervention",    "mcp_send_message",  "mcp_shutdown_request",
      "spawn_welcome",      "spawn_attach_failure", "idle_notification", "interrupted_notification",
      "crash_notification", "inactivity_timeout",   "shutdown_rejected"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(to_string(static_cast<TeamWakeSource>(i)), texts[i]);
}

}  // namespace
}  // namespace mirbex::team
