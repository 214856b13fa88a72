// What the start finds stored of a chat message whose turn was being sent
// when the run before ended, looked up over a real database by the id its
// stored message took: a turn cut off (recorded failed, or never ended) is
// unanswered and names its stored message, whatever its text holds; one that
// ended "ok" after it, or was followed by another user message, is answered;
// a message never stored is not stored.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "router/modules/channel/channel_bridge.hpp"

namespace channel_stored_turn_test {

using mirbex::channel::IntakeJournal;
using State = IntakeJournal::StoredTurn::State;

class StoredTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = mirbex::db::init_database_staged(tmp_.path / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    db_ = std::make_unique<mirbex::db::Database>(std::move(*db));
    ASSERT_TRUE(
        db_->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                     "('u1', 'one', '', 1, 1)"));
    repo_ = std::make_shared<mirbex::db::SqliteConversationRepository>(*db_);
    mirbex::db::ConversationRow row;
    row.id = "conv";
    row.user_id = "u1";
    row.name = "chat";
    row.extra = "{}";
    row.status = mirbex::common::ConversationStatus::Pending;
    ASSERT_TRUE(rt_.block_on(repo_->create(row)).has_value());
  }
  void TearDown() override { db_->close(); }

  void message(const std::string& id, mirbex::common::MessagePosition position, const std::string& text,
               std::int64_t at) {
    mirbex::db::MessageRow row;
    row.id = id;
    row.conversation_id = "conv";
    row.msg_id = id;
    row.content = mirbex::Json{{"content", text}}.dump();
    row.position = position;
    row.status = mirbex::common::MessageStatus::Finish;
    row.created_at = at;
    ASSERT_TRUE(rt_.block_on(repo_->insert_message(row)).has_value());
  }
  void turn_ended(const std::string& outcome, std::int64_t at) {
    ASSERT_TRUE(rt_.block_on(repo_->finish_turn("conv", "turn-" + std::to_string(at), outcome, at,
                                                mirbex::db::TurnOrder{"boot", at}))
                    .has_value());
  }
  std::optional<std::string> reply_to(const std::string& key) {
    auto read = rt_.block_on(mirbex::app::stored_turn_reply(repo_, "conv", key));
    EXPECT_TRUE(read.has_value()) << read.error();
    return read ? *read : std::nullopt;
  }
  IntakeJournal::StoredTurn check(const std::string& key) {
    return rt_.block_on(mirbex::app::stored_user_message(repo_, "conv", key));
  }

  mirbex::common::testing::TempDir tmp_{"mirbex-stored-turn"};
  mirbex::common::async::Runtime rt_{2};
  std::unique_ptr<mirbex::db::Database> db_;
  std::shared_ptr<mirbex::db::SqliteConversationRepository> repo_;
};

using mirbex::common::MessagePosition;

TEST_F(StoredTurnTest, ACutOffTurnIsUnansweredAndNamesItsStoredMessageWhateverItsText) {
  // Texts a split at blank lines or a compare of captions took for others.
  const std::vector<std::string> texts = {"plain", "first paragraph\n\nsecond paragraph",
                                          "[Image: /tmp/a.png]", "a caption\n[File: /tmp/b.pdf]",
                                          "merged a\n\nmerged b\n\nmerged c"};
  std::int64_t at = 200;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The same text stored before under another id is not it.
    message("older-" + std::to_string(i), MessagePosition::Right, texts[i], at++);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::string key = "chat-" + std::to_string(i);
    EXPECT_EQ(check(key).state, State::NotStored);
    message(key, MessagePosition::Right, texts[i], at++);
    message("r-" + key, MessagePosition::Left, "partial repl", at++);
    // Recovery recorded the turn the run left running as failed.
    turn_ended("error", at++);
    const auto found = check(key);
    EXPECT_EQ(found.state, State::Unanswered);
    EXPECT_EQ(found.message_id, key);
    EXPECT_EQ(found.text, texts[i]);
    // Answered once its turn ended ok.
    turn_ended("ok", at++);
    EXPECT_EQ(check(key).state, State::Answered);
  }
  // An assistant row of that id is no user message.
  EXPECT_EQ(check("r-chat-0").state, State::NotStored);
}

TEST_F(StoredTurnTest, ATurnWithoutARecordedEndIsUnanswered) {
  message("m1", MessagePosition::Right, "never ended", 200);
  EXPECT_EQ(check("m1").state, State::Unanswered);
  // An end recorded before the message is of an earlier turn.
  turn_ended("ok", 150);
  EXPECT_EQ(check("m1").state, State::Unanswered);
}

TEST_F(StoredTurnTest, ATurnThatEndedOkOrWasFollowedIsAnswered) {
  message("m1", MessagePosition::Right, "answered", 200);
  message("r1", MessagePosition::Left, "the reply", 210);
  turn_ended("ok", 220);
  EXPECT_EQ(check("m1").state, State::Answered);
  EXPECT_TRUE(check("m1").message_id.empty());

  // A later user message: the turn of the earlier one ended before it
  // began, whatever became of the later one.
  message("m2", MessagePosition::Right, "answered", 300);
  turn_ended("error", 400);
  EXPECT_EQ(check("m1").state, State::Answered);
  EXPECT_EQ(check("m2").state, State::Unanswered);
}

// A reply is read by the id of the message its turn answers: that turn's
// visible text rows in order, never a later turn's (nor the newest reply's);
// none for a turn that stored none, a message not stored, or no key.
TEST_F(StoredTurnTest, ATurnsReplyIsItsOwnTextRowsReadByTheMessageItAnswers) {
  message("m1", MessagePosition::Right, "first question", 100);
  message("r1a", MessagePosition::Left, "first ", 110);
  message("r1b", MessagePosition::Left, "answer", 120);
  message("m2", MessagePosition::Right, "second question", 200);
  // A turn cut off before it stored anything.
  message("m3", MessagePosition::Right, "third question", 300);
  message("r3", MessagePosition::Left, "third answer", 310);
  // A message the same millisecond as its reply's first row.
  message("m4", MessagePosition::Right, "fourth question", 400);
  message("0-r4", MessagePosition::Left, "fourth answer", 400);
  struct Case {
    const char* key;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {{"m1", "first answer"},  {"m2", std::nullopt},      {"m3", "third answer"},
                                   {"m4", "fourth answer"}, {"unknown", std::nullopt}, {"", std::nullopt},
                                   {"r1a", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(reply_to(c.key), c.reply);
  }
}

// Hidden rows (segments a rewrite superseded) and rows of other kinds are no
// part of the reply; a message further back than many turns is still found.
TEST_F(StoredTurnTest, ATurnsReplyLeavesOutHiddenRowsAndIsFoundFarBack) {
  message("m1", MessagePosition::Right, "question", 100);
  message("r1", MessagePosition::Left, "the whole reply", 110);
  mirbex::db::MessageRow hidden;
  hidden.id = "r1-hidden";
  hidden.conversation_id = "conv";
  hidden.content = mirbex::Json{{"content", "superseded"}}.dump();
  hidden.position = MessagePosition::Left;
  hidden.hidden = true;
  hidden.created_at = 111;
  ASSERT_TRUE(rt_.block_on(repo_->insert_message(hidden)).has_value());
  mirbex::db::MessageRow tool = hidden;
  tool.id = "r1-tool";
  tool.type = "tool_call";
  tool.hidden = false;
  tool.created_at = 112;
  ASSERT_TRUE(rt_.block_on(repo_->insert_message(tool)).has_value());
  // Three pages of later turns.
  for (int i = 0; i < 80; ++i) {
    message("later-" + std::to_string(i), MessagePosition::Right, "later", 1000 + 2 * i);
    message("later-r" + std::to_string(i), MessagePosition::Left, "later reply", 1001 + 2 * i);
  }
  EXPECT_EQ(reply_to("m1"), "the whole reply");
  EXPECT_EQ(reply_to("later-79"), "later reply");
}

// A store that cannot be read tells its failure: a turn whose reply is
// stored is never taken for one that stored none.
TEST_F(StoredTurnTest, ATurnsReplyThatCannotBeReadIsAFailureNotNothingStored) {
  message("m1", MessagePosition::Right, "question", 100);
  message("r1", MessagePosition::Left, "the whole reply", 110);
  db_->close();
  const auto read = rt_.block_on(mirbex::app::stored_turn_reply(repo_, "conv", "m1"));
  EXPECT_FALSE(read.has_value());
}

}  // namespace channel_stored_turn_test
