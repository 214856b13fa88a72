// What the start finds stored of a chat message whose turn was being sent
// when the run before ended, over a real database: a turn cut off (recorded
// failed, or never ended) is unanswered and names its stored message; one
// that ended "ok" after it, or was followed by another user message, is
// answered; a message not stored since it was sent is not stored.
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
  IntakeJournal::StoredTurn check(const std::string& text, std::int64_t since = 100) {
    return rt_.block_on(mirbex::app::stored_user_message(repo_, "conv", since, text));
  }

  mirbex::common::testing::TempDir tmp_{"mirbex-stored-turn"};
  mirbex::common::async::Runtime rt_{2};
  std::unique_ptr<mirbex::db::Database> db_;
  std::shared_ptr<mirbex::db::SqliteConversationRepository> repo_;
};

using mirbex::common::MessagePosition;

TEST_F(StoredTurnTest, ACutOffTurnIsUnansweredAndNamesItsStoredMessage) {
  message("older", MessagePosition::Right, "cut a", 50);
  message("m1", MessagePosition::Right, "cut a\n\ncut b", 200);
  message("r1", MessagePosition::Left, "partial repl", 210);
  // Recovery recorded the turn the run left running as failed.
  turn_ended("error", 5000);
  for (const std::string text : {"cut a", "cut b"}) {
    const auto found = check(text);
    EXPECT_EQ(found.state, State::Unanswered) << text;
    EXPECT_EQ(found.message_id, "m1") << text;
    EXPECT_EQ(found.text, "cut a\n\ncut b") << text;
  }
  // A part of no stored message, a message stored before the send: not stored.
  EXPECT_EQ(check("cut").state, State::NotStored);
  EXPECT_EQ(check("cut a", 201).state, State::NotStored);
}

TEST_F(StoredTurnTest, ATurnWithoutARecordedEndIsUnanswered) {
  message("m1", MessagePosition::Right, "never ended", 200);
  EXPECT_EQ(check("never ended").state, State::Unanswered);
  // An end recorded before the message is of an earlier turn.
  turn_ended("ok", 150);
  EXPECT_EQ(check("never ended").state, State::Unanswered);
}

TEST_F(StoredTurnTest, ATurnThatEndedOkOrWasFollowedIsAnswered) {
  message("m1", MessagePosition::Right, "answered", 200);
  message("r1", MessagePosition::Left, "the reply", 210);
  turn_ended("ok", 220);
  EXPECT_EQ(check("answered").state, State::Answered);
  EXPECT_TRUE(check("answered").message_id.empty());

  // A later user message: the turn of the earlier one ended before it
  // began, whatever became of the later one.
  message("m2", MessagePosition::Right, "next", 300);
  turn_ended("error", 400);
  EXPECT_EQ(check("answered").state, State::Answered);
  EXPECT_EQ(check("next").state, State::Unanswered);
}

}  // namespace channel_stored_turn_test
