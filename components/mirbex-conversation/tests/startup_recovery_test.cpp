// Start-up recovery on the database a server killed mid-turn leaves behind.

#include "conversation_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::RecoveryAction;

db::MessageRow message_row(std::string id, std::string conversation_id, std::string type, std::string content,
                           common::MessagePosition position, common::MessageStatus status,
                           std::int64_t created_at) {
  db::MessageRow row;
  row.id = id;
  row.conversation_id = std::move(conversation_id);
  row.msg_id = std::move(id);
  row.type = std::move(type);
  row.content = std::move(content);
  row.position = position;
  row.status = status;
  row.created_at = created_at;
  return row;
}

TEST(StartupRecoveryClassify, WhatARowHolds) {
  using P = common::MessagePosition;
  using S = common::MessageStatus;
  struct Case {
    const char* content;
    RecoveryAction action;
  };
  const std::vector<Case> cases = {
      {R"({"content":"   "})", RecoveryAction::FinishEmptyPlaceholder},
      {R"({"content":"a word"})", RecoveryAction::FinishVisibleOutput},
      {R"({"content":"\u3000"})", RecoveryAction::FinishEmptyPlaceholder},  // Unicode white space
      {" \n \t", RecoveryAction::FinishEmptyPlaceholder},
      {"plain text", RecoveryAction::FinishVisibleOutput},
      {R"({"text":"x"})", RecoveryAction::FinishEmptyPlaceholder},
      {R"({"content":5})", RecoveryAction::FinishEmptyPlaceholder},
      {R"(["content"])", RecoveryAction::FinishEmptyPlaceholder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        conversation::classify_recovery_action(message_row("m", "c", "text", c.content, P::Left, S::Work, 0)),
        c.action)
        << c.content;
  }
}

class StartupRecoveryTest : public ConversationTest {};

TEST_F(StartupRecoveryTest, ClosesStaleRowsAndFailsTheTurnsOfAKilledServer) {
  using P = common::MessagePosition;
  using S = common::MessageStatus;
  // What a server killed in the middle of two turns leaves: running turns,
  // streaming text and thinking rows, a tool call left running, and rows
  // recovery must not touch.
  store_conversation("c1");
  store_conversation("c2");
  store_conversation("idle");
  const auto& repo = service->conversation_repo();
  ASSERT_TRUE(run(repo->mark_turn_running("c1", "turn_a")));
  ASSERT_TRUE(run(repo->mark_turn_running("c2", "turn_b")));
  const std::vector<db::MessageRow> rows = {
      message_row("visible", "c1", "text", R"({"content":"half an answer"})", P::Left, S::Work, 10),
      message_row("empty", "c1", "text", R"({"content":"  "})", P::Left, S::Pending, 11),
      message_row("thinking", "c2", "thinking", R"({"content":"hmm"})", P::Left, S::Work, 12),
      message_row("tool", "c1", "tool_call", R"({"content":""})", P::Left, S::Work, 13),
      message_row("user", "c1", "text", R"({"content":""})", P::Right, S::Work, 14),
      message_row("done", "c1", "text", R"({"content":""})", P::Left, S::Finish, 15),
  };
  for (const auto& row : rows) ASSERT_TRUE(run(repo->insert_message(row)));
  // The killed process's database handle is gone; a new start opens the file.
  service.reset();
  db.reset();
  auto reopened = db::init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  db.emplace(std::move(*reopened));
  auto conversations = std::make_shared<db::SqliteConversationRepository>(*db);
  conversation::ConversationServiceDeps fresh;
  fresh.work_dir = dir.path.string();
  fresh.broadcaster = bus;
  fresh.task_manager = tasks;
  fresh.conversation_repo = conversations;
  fresh.agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(*db, std::nullopt);
  fresh.acp_session_repo = std::make_shared<db::SqliteAcpSessionRepository>(*db);
  conversation::ConversationService restarted(std::move(fresh));
  common::testing::LogCapture logs("mirbex_conversation::startup_recovery");
  const auto submitted = db->works_submitted();
  run(restarted.recover_stale_runtime_state_on_startup());
  // One read lists the rows, one transaction settles them and the turns: a
  // single commit before the server serves.
  EXPECT_EQ(db->works_submitted() - submitted, 2U);

  struct Expect {
    const char* id;
    const char* conversation;
    const char* type;
    S status;
    bool hidden;
  };
  for (const auto& e : std::vector<Expect>{{"visible", "c1", "text", S::Finish, false},
                                           {"empty", "c1", "text", S::Finish, true},
                                           {"thinking", "c2", "thinking", S::Finish, false},
                                           // Its run is gone: the call ends as failed.
                                           {"tool", "c1", "tool_call", S::Error, false},
                                           {"user", "c1", "text", S::Work, false},
                                           {"done", "c1", "text", S::Finish, false}}) {
    auto row = run(conversations->get_message_by_msg_id(e.conversation, e.id, e.type));
    ASSERT_TRUE(row && row->has_value()) << e.id;
    EXPECT_EQ((*row)->status, e.status) << e.id;
    EXPECT_EQ((*row)->hidden, e.hidden) << e.id;
  }
  auto turns = run(conversations->last_turns({"c1", "c2", "idle"}));
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2U);
  EXPECT_EQ(turns->at("c1").turn_id, "turn_a");
  EXPECT_EQ(turns->at("c1").outcome, "error");
  EXPECT_EQ(turns->at("c2").turn_id, "turn_b");
  EXPECT_TRUE(logs.contains("startup recovery completed for stale runtime messages recovered=3"));
  EXPECT_TRUE(logs.contains(
      "startup recovery closed interrupted tool call conversation_id=c1 msg_id=tool message_type=tool_call"));
  EXPECT_TRUE(logs.contains("turns the last run did not finish were recorded as failed count=2"));

  // A second start finds nothing to do and says nothing at info level; it
  // waits for the database as often: one read lists both kinds of rows, one
  // write looks for running turns.
  common::testing::LogCapture quiet("mirbex_conversation::startup_recovery");
  const auto before = db->works_submitted();
  run(restarted.recover_stale_runtime_state_on_startup());
  EXPECT_EQ(db->works_submitted() - before, 2U);
  EXPECT_FALSE(quiet.contains("startup recovery"));
  EXPECT_FALSE(quiet.contains("recorded as failed"));
}

// Every stale row is closed in one commit: the write-ahead log grows by the
// pages the rows live on, not by a commit for each row.
TEST_F(StartupRecoveryTest, ClosesEveryStaleRowInOneCommit) {
  constexpr int kRows = 400;
  store_conversation("c1");
  auto stale = [](db::Connection& c) -> std::expected<void, db::DbError> {
    return c.execute_script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO messages (id, conversation_id, type, content, position, status, hidden, created_at) "
        "SELECT printf('m%04d', i), 'c1', 'text', CASE WHEN i % 2 = 0 THEN '{\"content\":\"partial\"}' "
        "ELSE '{\"content\":\"\"}' END, 'left', CASE WHEN i % 3 = 0 THEN 'pending' ELSE 'work' END, 0, i "
        "FROM n;");
  };
  ASSERT_TRUE(db->with_transaction(stale));
  // The frames in the log after a checkpoint that emptied it.
  auto frames = [this](const char* mode) -> std::int64_t {
    auto read = [mode](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
      auto st = c.prepare(std::string("PRAGMA wal_checkpoint(") + mode + ")");
      if (!st) return std::unexpected(std::move(st.error()));
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      return st->row().get<std::int64_t>("log");
    };
    auto n = db->with_connection(read);
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(-1);
  };
  ASSERT_EQ(frames("TRUNCATE"), 0);

  common::testing::LogCapture logs("mirbex_conversation::startup_recovery");
  run(service->recover_stale_runtime_state_on_startup());

  const auto written = frames("PASSIVE");
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kRows / 10) << "a commit for each row";
  auto count = [this](const std::string& where) {
    auto n = db->query_scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE " + where);
    EXPECT_TRUE(n);
    return n ? n->value_or(-1) : -1;
  };
  EXPECT_EQ(count("status = 'finish'"), kRows);
  EXPECT_EQ(count("hidden = 1"), kRows / 2);
  EXPECT_EQ(count("hidden = 1 AND content = '{\"content\":\"\"}'"), kRows / 2);
  EXPECT_EQ(logs.count("startup recovery closed stale runtime message"), kRows);
  EXPECT_TRUE(logs.contains("startup recovery completed for stale runtime messages recovered=400"));
}

}  // namespace
}  // namespace conversation_testing
