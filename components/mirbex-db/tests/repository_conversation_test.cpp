// The conversation repository on real database files.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::run_to_end;
using testing::TempDir;

// Gives each test a database file of its own in a temporary directory, opened through the same
// init_database_staged call with options_, and a repository built on it. Rows come in through the
// add overloads or raw SQL from exec, and results are read back through the repository and, past
// it, through count and text. That second way shows columns the repository call under test does
// not return, such as running_turn_id.
class ConversationRepo : public ::testing::Test {
 protected:
  // options_ is read here, once, when the database is opened: a derived fixture that wants another
  // pool size has to set it in its constructor. db_ must be filled before repo_, which is built
  // from *db_. An ASSERT that fails here skips the rest of the setup, so the users are missing
  // too.
  void SetUp() override {
    auto db = init_database_staged(dir_.path / "mirbex-backend.db", options_);
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    repo_.emplace(*db_);
    // The two owners the rows below name: u1 is the default owner of conversation(), u2 stands for
    // the other user whose rows must stay out of u1's results.
    ASSERT_TRUE(
        db_->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                     "('u1', 'one', '', 1, 1), ('u2', 'two', '', 1, 1)"));
  }

  // Builds a complete row without storing it. created_at is fixed at 1, so the order of a listing
  // follows from updated_at and the id alone. The status is filled in because create refuses a row
  // without one.
  static ConversationRow conversation(std::string id, std::int64_t updated_at, std::string user = "u1",
                                      std::string extra = "{}") {
    ConversationRow row;
    row.id = std::move(id);
    row.user_id = std::move(user);
    row.name = "name";
    row.type = "mirbex";
    row.extra = std::move(extra);
    row.status = common::ConversationStatus::Pending;
    row.created_at = 1;
    row.updated_at = updated_at;
    return row;
  }
  // A message on the left side, the assistant's; tests that need a user message set position to
  // Right themselves. Nothing is stored until add is called, so a test can still change status,
  // hidden or msg_id on the returned row.
  static MessageRow message(std::string id, std::string conversation_id, std::int64_t created_at,
                            std::string type = "text", std::string content = "hello") {
    MessageRow row;
    row.id = std::move(id);
    row.conversation_id = std::move(conversation_id);
    row.type = std::move(type);
    row.content = std::move(content);
    row.position = common::MessagePosition::Left;
    row.created_at = created_at;
    return row;
  }
  // An ASSERT inside a void helper leaves the helper only: after a refused row the test is marked
  // failed but runs on, so a later mismatch may just follow from the first message.
  void add(const ConversationRow& row) {
    auto done = run_to_end(repo_->create(row));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  void add(const MessageRow& row) { ASSERT_TRUE(run_to_end(repo_->insert_message(row))); }
  // Runs a whole script, several statements if need be, on one pooled connection. Tests use it for
  // states the repository has no call for: triggers that refuse a write, values of the wrong type,
  // thousands of rows at once.
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->with_connection([&](Connection& c) { return c.execute_script(sql); }));
  }
  // A query that yields no row gives -1, which no COUNT(*) can return, so a missing row is not
  // taken for a zero. A query that fails makes value() throw, which fails the test.
  std::int64_t count(const std::string& sql) {
    return db_->query_scalar<std::int64_t>(sql).value().value_or(-1);
  }
  // The query is put in parentheses as a scalar subquery, so it must be a single SELECT without a
  // closing semicolon. A null column and a missing row both come out as "<null>"; the cast lets an
  // integer such as last_turn_seq be compared as text.
  std::string text(const std::string& sql) {
    return db_->query_scalar<std::optional<std::string>>("SELECT CAST((" + sql + ") AS TEXT)")
        .value()
        .value_or(std::nullopt)
        .value_or("<null>");
  }

  // Takes a list of any row type that has an id and keeps its order, so one comparison checks both
  // which rows came back and in what order.
  static std::vector<std::string> ids(const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  // The order of these four matters: members are destroyed from the last to the first, so the
  // repository goes before the database it was built on, and the database before the directory
  // that holds its file.
  StartupOptions options_;
  TempDir dir_;
  std::optional<Database> db_;
  std::optional<SqliteConversationRepository> repo_;
};

// ---- conversations ----

TEST_F(ConversationRepo, CreateUpdateDeleteAndTheirErrors) {
  add(conversation("c1", 10));
  EXPECT_EQ(run_to_end(repo_->get("c1")).value(), conversation("c1", 10));
  // The id is the key: creating c1 again is an error of the query, not an overwrite of the first
  // row.
  EXPECT_TRUE(run_to_end(repo_->create(conversation("c1", 10))).error().is_query());
  auto no_status = conversation("c2", 10);
  // The status is optional in the row type but not for create; leaving it empty has to be refused,
  // not filled in with some default.
  no_status.status.reset();
  EXPECT_TRUE(run_to_end(repo_->create(no_status)).error().is_query());

  // An update writes the fields that were set and leaves the others. Here updated_at is not set,
  // so the stored 10 stays even though the row changes.
  ConversationRowUpdate pin;
  pin.pinned = true;
  pin.pinned_at = 99;
  ASSERT_TRUE(run_to_end(repo_->update("c1", pin)));
  auto row = run_to_end(repo_->get("c1")).value();
  EXPECT_TRUE(row->pinned);
  EXPECT_EQ(row->updated_at, 10);  // kept: the conversation keeps its place

  // An update with no field set succeeds even for an id that does not exist, since there is
  // nothing to write. The same id with one field set is reported as not found, with the id in the
  // text.
  EXPECT_TRUE(run_to_end(repo_->update("nope", ConversationRowUpdate{})));
  auto missing = run_to_end(repo_->update("nope", pin));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().text(), "Conversation 'nope' not found");

  // Removing the conversation has to take its messages along: m1 is the one message stored, so a
  // count of 0 shows that it went too. A second removal finds no row and says so.
  add(message("m1", "c1", 1));
  ASSERT_TRUE(run_to_end(repo_->remove("c1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_TRUE(run_to_end(repo_->remove("c1")).error().is_not_found());
}

// Rows are ordered by updated_at and then by id, both descending, and the cursor is the id of the
// last row already seen. The default page holds 20 rows, so 21 conversations need a second page of
// one. Each page's total counts the user's whole list, not what is left after the cursor.
TEST_F(ConversationRepo, KeysetPagesNeitherRepeatNorSkipAndTotalIgnoresTheCursor) {
  // 21 conversations; c05..c09 share one updated_at.
  for (int i = 0; i < 21; ++i) {
    // The number is padded to two digits so that the order of the ids as text is the order of the
    // numbers; without it c10 would sort before c5 and the expected order among equal times would
    // not hold.
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", i);
    add(conversation(id, (i >= 5 && i <= 9) ? 50 : i * 10));
  }
  // Newest of all but owned by u2: if the owner were not part of the query, this row would lead
  // the first page and the total would be 22.
  add(conversation("other", 1000, "u2"));
  ConversationFilters filters;
  auto first = run_to_end(repo_->list_paginated("u1", filters)).value();
  EXPECT_EQ(first.items.size(), 20u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.total, 21u);
  filters.cursor = first.items.back().id;
  auto second = run_to_end(repo_->list_paginated("u1", filters)).value();
  EXPECT_EQ(second.total, 21u);
  EXPECT_FALSE(second.has_more);

  std::vector<std::string> seen = ids(first.items);
  for (const auto& r : second.items) seen.push_back(r.id);
  std::vector<std::string> expected = {"c20", "c19", "c18", "c17", "c16", "c15", "c14",
                                       "c13", "c12", "c11", "c10", "c09", "c08", "c07",
                                       "c06", "c05", "c04", "c03", "c02", "c01", "c00"};
  EXPECT_EQ(seen, expected);

  filters.limit = 3;
  filters.cursor = "c08";  // between rows of the same updated_at
  EXPECT_EQ(ids(run_to_end(repo_->list_paginated("u1", filters)).value().items),
            (std::vector<std::string>{"c07", "c06", "c05"}));
  // A cursor whose row does not exist gives an empty page, neither an error nor the first page
  // again. The total is still the full 21, because it does not depend on the cursor.
  filters.cursor = "gone";
  auto gone = run_to_end(repo_->list_paginated("u1", filters)).value();
  EXPECT_TRUE(gone.items.empty());
  EXPECT_FALSE(gone.has_more);
  EXPECT_EQ(gone.total, 21u);
}

TEST_F(ConversationRepo, ListFiltersAndLookups) {
  // The job id is stored under cronJobId in one row and cron_job_id in the next; both spellings
  // must be found. Row d names the same job and workspace but belongs to u2, so it must not appear
  // in any of u1's results.
  add(conversation("a", 1, "u1", R"({"cronJobId":"job1","workspace":"/w"})"));
  add(conversation("b", 2, "u1", R"({"cron_job_id":"job1","workspace":"/w"})"));
  add(conversation("c", 3, "u1", R"({"workspace":""})"));
  add(conversation("d", 4, "u2", R"({"cronJobId":"job1","workspace":"/w"})"));
  ConversationFilters by_job;
  by_job.cron_job_id = "job1";
  EXPECT_EQ(ids(run_to_end(repo_->list_paginated("u1", by_job)).value().items),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(run_to_end(repo_->list_by_cron_job("u1", "job1")).value()),
            (std::vector<std::string>{"b", "a"}));
  // Row a shares its job and workspace with b and d. The result leaves out a itself and the other
  // user's d, which leaves b.
  EXPECT_EQ(ids(run_to_end(repo_->list_associated("u1", "a")).value()), (std::vector<std::string>{"b"}));
  // c has an empty workspace and no job. An empty workspace ties it to nothing, so the list is
  // empty rather than an error.
  EXPECT_TRUE(run_to_end(repo_->list_associated("u1", "c")).value().empty());
  // d exists but belongs to u2; asked for by u1 it is not found, the same answer as for an id that
  // was never stored.
  EXPECT_TRUE(run_to_end(repo_->list_associated("u1", "d")).error().is_not_found());
  // A workspace is known to the user whose conversation names it, in any of
  // the spellings asked for.
  EXPECT_TRUE(run_to_end(repo_->has_workspace("u1", {"/other", "/w"})).value());
  // The paths are compared as text: "/w/" does not match a stored "/w". A caller that wants
  // several spellings accepted has to pass each of them, as the call above does with its list.
  EXPECT_FALSE(run_to_end(repo_->has_workspace("u1", {"/w/"})).value());
  EXPECT_FALSE(run_to_end(repo_->has_workspace("u3", {"/w"})).value());

  // Two conversations of the same source and chat; the lookup gives one, the newest by updated_at,
  // so t2 at 6 wins over t1 at 5.
  auto chat = conversation("t1", 5);
  chat.source = "telegram";
  chat.channel_chat_id = "chat-9";
  add(chat);
  auto newer = chat;
  newer.id = "t2";
  newer.updated_at = 6;
  add(newer);
  EXPECT_EQ(run_to_end(repo_->find_by_source_and_chat("u1", "telegram", "chat-9", "mirbex")).value()->id,
            "t2");
  ConversationFilters unpinned;
  // pinned is set to false here, which is a filter of its own and not the same as leaving it
  // unset. Combined with the source it still finds both telegram rows.
  unpinned.pinned = false;
  unpinned.source = "telegram";
  EXPECT_EQ(run_to_end(repo_->list_paginated("u1", unpinned)).value().total, 2u);
}

// ---- turn state ----

TEST_F(ConversationRepo, TurnEndsKeepTheNewestOfARunWhateverTheArrivalOrder) {
  // The state the conversation is in before the end under test arrives: a turn ended with a known
  // order, a running turn closed by fail_interrupted_turns, or no turn at all.
  enum class Before { Ended, StartUpClose, Nothing };
  // A turn's end carries a TurnOrder of boot and number, and numbers are compared within one boot
  // only. After {"b", 7}, an end with {"b", 5} or {"b", 7} leaves the record alone and {"b", 8}
  // replaces it. {"c", 1} replaces {"b", 70} although 1 is smaller, because the boots differ.
  struct Case {
    const char* name;
    Before before;
    TurnOrder stored;  // with Before::Ended
    TurnOrder incoming;
    bool replaced;
    // The end that arrives is always that of turn "second". With "other" running it belongs to a
    // turn that is not the running one; with "second" it ends the running turn itself.
    const char* running;  // the running turn when the end arrives
  };
  // Two rules are crossed here: whether the last-turn record is replaced depends on the order, and
  // whether the running turn is let go depends on its id. The last case separates them: {"b", 6}
  // after {"b", 7} keeps the record of "first", yet running_turn_id is cleared because "second"
  // was running.
  const Case cases[] = {
      {"older number of the same run", Before::Ended, {"b", 7}, {"b", 5}, false, "other"},
      {"same number", Before::Ended, {"b", 7}, {"b", 7}, false, "other"},
      {"larger number", Before::Ended, {"b", 7}, {"b", 8}, true, "other"},
      {"another run", Before::Ended, {"b", 70}, {"c", 1}, true, "other"},
      {"after the start-up close", Before::StartUpClose, {}, {"b", 0}, true, "other"},
      {"no turn ended before", Before::Nothing, {}, {"b", 3}, true, "other"},
      {"the running turn ends", Before::Ended, {"b", 7}, {"b", 8}, true, "second"},
      {"the running turn ends late", Before::Ended, {"b", 7}, {"b", 6}, false, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a conversation of its own, so no case starts from the record another one
    // left. The name goes into the SQL text as it is, so a case name must not contain a single
    // quote.
    const std::string id = std::string("turns-") + c.name;
    const std::string where = " FROM conversations WHERE id = '" + id + "'";
    add(conversation(id, 1));
    if (c.before == Before::Ended) {
      ASSERT_TRUE(run_to_end(repo_->finish_turn(id, "first", "ok", 100, c.stored)));
    } else if (c.before == Before::StartUpClose) {
      // The close works on running turns, so one is marked first; the returned list must not be
      // empty, or the case would quietly test a conversation without any ended turn.
      ASSERT_TRUE(run_to_end(repo_->mark_turn_running(id, "first")));
      ASSERT_FALSE(run_to_end(repo_->fail_interrupted_turns(100)).value().empty());
    }
    // Taken before the second end so that a refused replacement can be compared column by column.
    // Joining with || gives null as soon as one part is null, hence the IFNULL around the boot.
    // With no turn ended before, the whole text is "<null>", which is not compared because that
    // case is a replacement.
    const std::string kept = text(
        "SELECT last_turn_id || '|' || last_turn_outcome || '|' || "
        "last_turn_ended_at || '|' || IFNULL(last_turn_boot, '-') || '|' || "
        "last_turn_seq" +
        where);
    ASSERT_TRUE(run_to_end(repo_->mark_turn_running(id, c.running)));
    ASSERT_TRUE(run_to_end(repo_->finish_turn(id, "second", "cancelled", 200, c.incoming)));
    const std::string last = text(
        "SELECT last_turn_id || '|' || last_turn_outcome || '|' || "
        "last_turn_ended_at || '|' || IFNULL(last_turn_boot, '-') || '|' || "
        "last_turn_seq" +
        where);
    if (c.replaced) {
      EXPECT_EQ(last, fmt::format("second|cancelled|200|{}|{}", c.incoming.boot, c.incoming.seq));
    } else {
      EXPECT_EQ(last, kept);
    }
    // The same decision seen through the repository's own read, so that last_turns and the columns
    // cannot drift apart.
    EXPECT_EQ(run_to_end(repo_->last_turns({id})).value().at(id).turn_id, c.replaced ? "second" : "first");
    auto row = run_to_end(repo_->get(id)).value();
    // The time and the status are written for every end that arrives, also for one too old to
    // replace the record: in the first case the record stays at 100 while updated_at moves to 200.
    EXPECT_EQ(row->updated_at, 200);
    EXPECT_EQ(row->status, common::ConversationStatus::Finished);
    // The end of another turn leaves the running one in place; the end of
    // the running one lets it go, whatever its order.
    EXPECT_EQ(text("SELECT running_turn_id" + where),
              c.running == std::string("second") ? "<null>" : "other");
  }
}

TEST_F(ConversationRepo, AMessageAndItsRunningTurnAreWrittenTogetherOrNotAtAll) {
  add(conversation("c1", 1));
  // The call writes to two tables, the message row and running_turn_id of its conversation, so
  // both are looked at after every call below. Checking one of them would miss a write that was
  // only half undone.
  ASSERT_TRUE(run_to_end(repo_->insert_message_running(message("m1", "c1", 1), "turn-1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-1");
  // A message id already taken fails the whole write: the running turn stays.
  auto taken = run_to_end(repo_->insert_message_running(message("m1", "c1", 2), "turn-2"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_query());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-1");
  // The next send's row moves the running turn on.
  ASSERT_TRUE(run_to_end(repo_->insert_message_running(message("m2", "c1", 3), "turn-2")));
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-2");
}

// The call reads the conversation, and its hold if asked to, and hands both to the check. A turn
// id from the check stores the message with that running turn; no value refuses it. A refusal is a
// successful result of false, so an error is left to mean that a read or a write failed.
TEST_F(ConversationRepo, ACheckedMessageIsStoredWithTheTurnItsCheckGivesOrNothingIsWritten) {
  add(conversation("c1", 1));
  // c1 has an open hold in every case below; whether the check gets to see it depends on with_hold
  // alone.
  exec(
      "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
      "held_at) VALUES ('c1', 'key-h', 'item-h', '1.0.0', 'revoked', 1)");
  // What the check was handed, copied out so it can be compared after the call. hold_failed means
  // the hold could not be read; hold_open means it was read and there is one. Both false means
  // there is no hold or none was asked for.
  struct Seen {
    bool called = false;
    std::optional<std::string> row_id;
    bool hold_open = false;
    bool hold_failed = false;
  };
  struct Case {
    std::string name;
    MessageRow message;
    bool with_hold;
    std::optional<std::string> answer;  // what the check gives
    bool stored;
    Seen seen;
  };
  // The order matters, since the cases share one database: the three refusals come first and
  // expect no message at all, the stored one last. Placed earlier, its row would break the zero
  // counts and take the id m1.
  const std::vector<Case> cases = {
      // Refused: nothing written, though the check saw the row and its hold.
      {"refused", message("m1", "c1", 1), true, std::nullopt, false, {true, "c1", true, false}},
      // Without a hold asked for, none is read.
      {"no hold asked", message("m1", "c1", 1), false, std::nullopt, false, {true, "c1", false, false}},
      // No conversation: the check hears so, and no hold is looked up.
      {"missing", message("m9", "gone", 1), true, std::nullopt, false, {true, std::nullopt, false, false}},
      {"stored", message("m1", "c1", 1), true, "turn-1", true, {true, "c1", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The check is called while the call runs, so capturing seen by reference is fine here.
    // read.hold has two layers: the outer one tells whether the read worked, the inner one whether
    // a hold was found, and both must hold a value for hold_open.
    MessageStoreCheck check = [&](ConversationWithHold& read) -> std::optional<std::string> {
      seen.called = true;
      if (read.row) seen.row_id = read.row->id;
      seen.hold_failed = !read.hold.has_value();
      seen.hold_open = read.hold.has_value() && read.hold->has_value();
      return c.answer;
    };
    auto done = run_to_end(repo_->insert_message_running_checked(c.message, c.with_hold, check));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, c.stored);
    EXPECT_EQ(seen.called, c.seen.called);
    EXPECT_EQ(seen.row_id, c.seen.row_id);
    EXPECT_EQ(seen.hold_open, c.seen.hold_open);
    EXPECT_EQ(seen.hold_failed, c.seen.hold_failed);
    // Looked at in the tables, not just in the result: a refusal has to leave no row and no
    // running turn, a stored message both of them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), c.stored ? 1 : 0);
    EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"),
              c.stored ? "turn-1" : "<null>");
  }

  // A refused send takes no write lock: it is answered while another
  // writer holds the database.
  sqlite3* writer = nullptr;
  // A second connection outside the pool opens the same file and takes the write lock with BEGIN
  // IMMEDIATE. Reads still work beside it, while another write transaction could not start, so an
  // answer here means the refusal was reached by reading alone.
  ASSERT_EQ(sqlite3_open((dir_.path / "mirbex-backend.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  bool refused_called = false;
  MessageStoreCheck refuse = [&](ConversationWithHold&) -> std::optional<std::string> {
    refused_called = true;
    return std::nullopt;
  };
  auto refused = run_to_end(repo_->insert_message_running_checked(message("m5", "c1", 5), true, refuse));
  // The lock is given back before the result is asserted. An ASSERT that fails returns from the
  // test at once and would otherwise leave the handle open and the database locked.
  EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(refused_called);

  // A message id already taken fails the whole write after the check: the
  // running turn stays as it was.
  bool called = false;
  MessageStoreCheck again = [&](ConversationWithHold&) -> std::optional<std::string> {
    called = true;
    return "turn-2";
  };
  auto taken = run_to_end(repo_->insert_message_running_checked(message("m1", "c1", 2), false, again));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(called);
  EXPECT_TRUE(taken.error().is_query());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-1");

  // A row that cannot be read is the result; the check is not asked.
  called = false;
  // With the table renamed, reading the conversation fails. It comes last in the test because
  // nothing after it could use the conversations table under its usual name.
  exec("ALTER TABLE conversations RENAME TO conversations_gone");
  auto unread = run_to_end(repo_->insert_message_running_checked(message("m2", "c1", 3), false, again));
  EXPECT_FALSE(unread);
  EXPECT_FALSE(called);
}

// A message counts as stored already when a row has the same conversation, msg_id and type. Then
// that row is given back and nothing is inserted; otherwise the new row is inserted and the result
// is empty. An error is kept for an insert that fails.
TEST_F(ConversationRepo, AMessageStoredOnceIsStoredUnlessItsConversationHoldsIt) {
  add(conversation("c1", 10));
  add(conversation("c2", 10));
  auto keyed = [](std::string id, std::string conversation_id, std::optional<std::string> msg_id,
                  std::string type) {
    auto row = message(std::move(id), std::move(conversation_id), 1, std::move(type));
    row.msg_id = std::move(msg_id);
    return row;
  };
  ASSERT_TRUE(run_to_end(repo_->insert_message(keyed("r1", "c1", "m1", "text"))));
  struct Case {
    const char* name;
    MessageRow row;
    std::optional<std::string> found;  // the id of the row already there
  };
  // The cases build on each other in one table. r2 meets r1 in all three fields and is not
  // written; r3 differs in type and r4 in conversation, so both are. r5 and r6 are alike but have
  // no msg_id, and a missing one matches nothing, not even another missing one.
  const Case cases[] = {
      {"same message", keyed("r2", "c1", "m1", "text"), "r1"},
      {"other type", keyed("r3", "c1", "m1", "tips"), std::nullopt},
      {"other conversation", keyed("r4", "c2", "m1", "text"), std::nullopt},
      {"no message id", keyed("r5", "c1", std::nullopt, "text"), std::nullopt},
      {"no message id again", keyed("r6", "c1", std::nullopt, "text"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = run_to_end(repo_->insert_message_unless_stored(c.row));
    ASSERT_TRUE(stored) << stored.error().to_string();
    // Compares ids, since the row handed back must be the earlier r1, not the r2 that was offered.
    EXPECT_EQ(stored->has_value() ? std::optional((*stored)->id) : std::nullopt, c.found);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = '{}'", c.row.id)), c.found ? 0 : 1);
  }
  // A failed insert is the result (the conversation does not exist).
  auto refused = run_to_end(repo_->insert_message_unless_stored(keyed("r7", "nowhere", "m1", "text")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_query());
  // r1, r3, r4, r5 and r6 are there; r2 was found to be stored already and r7 was refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
}

// finish_turn_with_message writes the reply's row, its notices and the turn's end in one go. The
// flag after the row tells which write it needs: false inserts it, true updates a row that must
// already exist. Three calls fail here, each at a different part, and each time the rows and the
// running turn must be as before.
TEST_F(ConversationRepo, AReplysLastRowAndItsTurnsEndAreWrittenTogetherOrNotAtAll) {
  add(conversation("c1", 1));
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c1", "t1")));
  // A refused end (an outcome the table does not take) leaves the rows unwritten.
  auto refused = run_to_end(repo_->finish_turn_with_message(
      message("m1", "c1", 2), false, {message("n1", "c1", 2, "tips")}, "t1", "done", 50, TurnOrder{"b", 1}));
  // The outcome "done" is refused by the table. Neither m1 nor the notice n1 may remain, although
  // nothing is wrong with either of them.
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "t1");
  // A stored row that is gone fails the whole write.
  auto gone = run_to_end(
      repo_->finish_turn_with_message(message("m1", "c1", 2), true, {}, "t1", "ok", 50, TurnOrder{"b", 1}));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("Message 'm1' not found"), std::string::npos)
      << gone.error().to_string();
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "t1");

  // A notice whose row cannot be inserted (its id taken) fails the whole write.
  add(message("n0", "c1", 1, "tips"));
  auto taken = run_to_end(repo_->finish_turn_with_message(
      message("m1", "c1", 2), false, {message("n0", "c1", 2, "tips")}, "t1", "ok", 50, TurnOrder{"b", 1}));
  ASSERT_FALSE(taken);
  // The one row is the n0 stored just before the call; m1, part of the failed call, must not be
  // there as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "t1");

  // Inserted with its notices and the end; then, stored, updated with a later end.
  ASSERT_TRUE(run_to_end(repo_->finish_turn_with_message(
      message("m1", "c1", 3), false, {message("n1", "c1", 2, "tips"), message("n2", "c1", 2, "tips")}, "t1",
      "ok", 50, TurnOrder{"b", 1})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id IN ('n1', 'n2') AND type = 'tips'"), 2);
  // One count over all the columns the end sets: it is 1 only if the running turn is cleared and
  // the status, time, turn id and number are all as given.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = 'c1' AND running_turn_id IS NULL AND "
                  "status = 'finished' AND updated_at = 50 AND last_turn_id = 't1' AND last_turn_seq = 1"),
            1);
  // The same id again, now with the flag true, so the stored row takes the new content and the
  // hidden mark. Turn t2 was never marked as running, and its end is still recorded, because {"b",
  // 2} comes after the stored {"b", 1}.
  auto again = message("m1", "c1", 3);
  again.content = R"({"content":"whole"})";
  again.hidden = true;
  ASSERT_TRUE(
      run_to_end(repo_->finish_turn_with_message(again, true, {}, "t2", "ok", 60, TurnOrder{"b", 2})));
  EXPECT_EQ(text("SELECT content FROM messages WHERE id = 'm1'"), R"({"content":"whole"})");
  EXPECT_EQ(count("SELECT hidden FROM messages WHERE id = 'm1'"), 1);
  EXPECT_EQ(text("SELECT last_turn_id FROM conversations WHERE id = 'c1'"), "t2");
}

TEST_F(ConversationRepo, RefusedTurnEndChangesNothingAndStartUpClosesRunningTurns) {
  add(conversation("c1", 1));
  add(conversation("c2", 2));
  add(conversation("c3", 3));
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c1", "t1")));
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c2", "t2")));
  // Marking a turn in a conversation that does not exist succeeds and writes nothing, unlike
  // finish_turn further down, which reports the same id as not found.
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("missing", "t9")));

  // An outcome the table does not take fails the whole end: the time stays 1 and t1 goes on
  // running, so a correct end can still follow.
  auto bad = run_to_end(repo_->finish_turn("c1", "t1", "done", 50, TurnOrder{"b", 1}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_query());
  EXPECT_EQ(run_to_end(repo_->get("c1")).value()->updated_at, 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "t1");
  EXPECT_TRUE(
      run_to_end(repo_->finish_turn("missing", "t", "ok", 1, TurnOrder{"b", 1})).error().is_not_found());

  // Closes whatever turn is running and gives the ids of those conversations; c3 had none and is
  // not among them. The list is sorted first because the test does not rely on the order it comes
  // in.
  auto closed = run_to_end(repo_->fail_interrupted_turns(500)).value();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"c1", "c2"}));
  // Unlike an end through finish_turn, the start-up close leaves updated_at alone, so a restart
  // does not move old conversations to the top of the list.
  EXPECT_EQ(run_to_end(repo_->get("c2")).value()->updated_at, 2);
  // The map holds the conversations that have an ended turn. c3, which never had one, and the
  // unknown "nope" are simply missing from it, so a caller has to expect absent keys.
  const auto last = run_to_end(repo_->last_turns({"c1", "c2", "c3", "nope"})).value();
  EXPECT_EQ(last.size(), 2u);
  EXPECT_EQ(last.at("c2"), (LastTurn{"t2", "error", 500}));
  // The first close cleared the running turns, so running it again finds none: repeating it does
  // no harm to the record made at 500.
  EXPECT_TRUE(run_to_end(repo_->fail_interrupted_turns(600)).value().empty());
  EXPECT_TRUE(run_to_end(repo_->last_turns({})).value().empty());
}

// ---- settling writes ----

class Settling : public ConversationRepo {
 protected:
  // The base setup has to come first, since add and exec need the open database. The definition
  // def1 is what snapshot() refers to by default; a snapshot that names a definition without a row
  // is refused.
  void SetUp() override {
    ConversationRepo::SetUp();
    add(conversation("c1", 1));
    exec(
        R"(INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name, agent_backend,
              rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode,
              created_at, updated_at)
            VALUES ('def1', 'key1', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', 'auto', 1, 1);)");
  }
  // Stores an open claim and returns the settle request that fits it. Device, key, digest and
  // claim id must all agree for it to be settled. key_byte fills the key, so it has to differ
  // between the claims of one test; it also sets the completion time, for example 1200 for 200.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  TunnelIdemSettle claim(std::uint8_t key_byte, std::int64_t claim_id = 1) {
    TunnelIdemSettle s;
    s.device_id = std::string(43, 'd');
    s.idem_key.assign(16, key_byte);
    s.digest.assign(32, 0xAB);
    s.claim_id = claim_id;
    s.outcome = R"({"r":1})";
    s.completed_at = 1000 + key_byte;
    EXPECT_TRUE(
        db_->execute("INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, claimed_at) "
                     "VALUES (?, ?, ?, ?, 'claimed', 1)",
                     s.device_id, s.idem_key, s.digest, s.claim_id));
    return s;
  }
  // Reads the state by device and key, past the repository. "<gone>" means the record itself was
  // deleted, which is different from one that is still "claimed".
  std::string claim_state(const TunnelIdemSettle& s) {
    return db_
        ->query_scalar<std::string>("SELECT state FROM tunnel_idem WHERE device_id = ? AND idem_key = ?",
                                    s.device_id, s.idem_key)
        .value()
        .value_or("<gone>");
  }
  // A snapshot that satisfies the table: the lists are JSON text, so "[]" stands for none. A test
  // that wants a failure passes another definition id.
  static AssistantSnapshotInput snapshot(std::string conversation_id, std::string definition = "def1") {
    AssistantSnapshotInput in;
    in.conversation_id = std::move(conversation_id);
    in.assistant_definition_id = std::move(definition);
    in.assistant_key = "key1";
    in.assistant_source = "user";
    in.assistant_name = "A";
    in.assistant_avatar_type = "none";
    in.agent_backend = "claude";
    in.default_model_mode = in.default_permission_mode = in.default_skills_mode = in.default_mcps_mode =
        "auto";
    in.resolved_skill_ids = in.resolved_disabled_builtin_skill_ids = in.resolved_mcp_ids = "[]";
    return in;
  }
  // Records that the assistant key1, the key snapshot() uses, was installed. The status and the
  // pending update vary between tests because they decide whether a remote creation is accepted.
  void install(const char* status, bool pending_update) {
    ASSERT_TRUE(
        db_->execute("INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, "
                     "package_size, tier, "
                     "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, "
                     "installed_at, updated_at, "
                     "status, pending_update) VALUES ('assistant', 'i1', 'key1', '1', 'h', 1, 'official', "
                     "'a', 'A', 1, 1, 1, 1, 1, "
                     "?, ?)",
                     std::string(status), pending_update));
  }
  // The least a remote creation needs: the conversation and the claim to settle. The snapshot,
  // first message and running turn stay unset until a test adds them. The settle must come from
  // claim(), or there is no open claim to match.
  RemoteCreateRows remote(std::string id, TunnelIdemSettle settle) {
    RemoteCreateRows rows;
    rows.conversation = conversation(std::move(id), 5);
    rows.settle = std::move(settle);
    return rows;
  }
};

// Three results are told apart. True: the message, the running turn and the settled claim were
// written together. False: no open claim matches, and nothing was written. An error: a write
// failed, and the claim is open as before.
TEST_F(Settling, MessageIsWrittenExactlyWhenTheClaimIsSettled) {
  auto s = claim(1);
  EXPECT_TRUE(run_to_end(repo_->insert_message_settling(message("m1", "c1", 1), "turn-1", s)).value());
  EXPECT_EQ(claim_state(s), "done");
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-1");
  // Settled already: nothing more is written.
  EXPECT_FALSE(run_to_end(repo_->insert_message_settling(message("m2", "c1", 2), "turn-2", s)).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'c1'"), "turn-1");
  // A duplicate message id fails and leaves the claim claimed.
  auto s2 = claim(2);
  EXPECT_TRUE(
      run_to_end(repo_->insert_message_settling(message("m1", "c1", 3), "turn-3", s2)).error().is_query());
  EXPECT_EQ(claim_state(s2), "claimed");
  // Another claim id or digest is not this request's claim.
  auto wrong = s2;
  wrong.claim_id = 99;
  EXPECT_FALSE(run_to_end(repo_->insert_message_settling(message("m3", "c1", 3), "t", wrong)).value());
  wrong = s2;
  wrong.digest.assign(32, 0);
  EXPECT_FALSE(run_to_end(repo_->insert_message_settling(message("m3", "c1", 3), "t", wrong)).value());
  // After a failed write and two requests that did not match, the claim is still open, so the
  // right request could settle it.
  EXPECT_EQ(claim_state(s2), "claimed");
}

// Before anything is written the assistant's install is looked at. Its key comes from the snapshot
// or, without one, from assistant_id in the conversation's extra; with neither there is nothing to
// look up. A refused assistant leaves no conversation, snapshot or message, and its claim stays
// open.
TEST_F(Settling, RemoteCreationStandsOrFallsWhole) {
  struct Case {
    const char* name;
    const char* install_status;  // null: no install
    bool pending_update;
    bool with_snapshot;
    const char* extra;
    RemoteCreateOutcome outcome;
  };
  // A revoked install refuses, and so does an active one with an update pending, while
  // "revoked_kept" is let through. The two cases without a snapshot have the same revoked install:
  // with the key in extra the creation is refused, with no key it goes ahead. An assistant with no
  // install at all is accepted too.
  const Case cases[] = {
      {"revoked", "revoked", false, true, "{}", RemoteCreateOutcome::AssistantRefused},
      {"update pending", "active", true, true, "{}", RemoteCreateOutcome::AssistantRefused},
      {"revoked but kept", "revoked_kept", false, true, "{}", RemoteCreateOutcome::Created},
      {"key from extra", "revoked", false, false, R"({"assistant_id":"key1"})",
       RemoteCreateOutcome::AssistantRefused},
      {"no key in extra", "revoked", false, false, "{}", RemoteCreateOutcome::Created},
      {"no install", nullptr, false, true, "{}", RemoteCreateOutcome::Created},
  };
  // Raised before each use, so the cases run with 11, 12 and so on. Every case needs a claim of
  // its own, because a claim that has been settled cannot be settled again.
  std::uint8_t key = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One install per case: a revoked row left from the case before would decide the next one,
    // above all the last, which expects none.
    exec("DELETE FROM market_installs");
    if (c.install_status) install(c.install_status, c.pending_update);
    const std::string id = std::string("r-") + c.name;
    auto rows = remote(id, claim(++key));
    rows.conversation.extra = c.extra;
    if (c.with_snapshot) rows.snapshot = snapshot(id);
    rows.first_message = message("first-" + id, id, 7);
    rows.running_turn_id = "turn-" + id;
    EXPECT_EQ(run_to_end(repo_->create_conversation_settling(rows)).value(), c.outcome);
    const bool created = c.outcome == RemoteCreateOutcome::Created;
    EXPECT_EQ(run_to_end(repo_->get(id)).value().has_value(), created);
    // A snapshot is there when the creation went through and the case supplied one; a creation
    // without a snapshot must not make one up.
    EXPECT_EQ(run_to_end(repo_->get_assistant_snapshot(id)).value().has_value(), created && c.with_snapshot);
    EXPECT_EQ(run_to_end(repo_->get_message(id, "first-" + id)).value().has_value(), created);
    EXPECT_EQ(claim_state(rows.settle), created ? "done" : "claimed");
  }
}

TEST_F(Settling, RemoteCreationFailuresWriteNothing) {
  auto rows = remote("r1", claim(40));
  rows.first_message = message("m", "c1", 1);  // another conversation's
  auto wrong_owner = run_to_end(repo_->create_conversation_settling(rows));
  ASSERT_FALSE(wrong_owner);
  EXPECT_TRUE(wrong_owner.error().is_query());
  EXPECT_NE(wrong_owner.error().to_string().find("the first message belongs to another conversation"),
            std::string::npos);
  EXPECT_FALSE(run_to_end(repo_->get("r1")).value());
  EXPECT_EQ(claim_state(rows.settle), "claimed");

  // The first fault is removed before the next one is put in, so the second error can only come
  // from the unknown definition.
  rows.first_message.reset();
  rows.snapshot = snapshot("r1", "no-such-definition");
  EXPECT_TRUE(run_to_end(repo_->create_conversation_settling(rows)).error().is_query());
  EXPECT_FALSE(run_to_end(repo_->get("r1")).value());
  EXPECT_EQ(claim_state(rows.settle), "claimed");

  // The same id and the same claim as in the two failed attempts: that it works now shows that
  // neither attempt left a row or used up the claim. No running turn was given, so none is set.
  rows.snapshot.reset();
  EXPECT_EQ(run_to_end(repo_->create_conversation_settling(rows)).value(), RemoteCreateOutcome::Created);
  EXPECT_EQ(text("SELECT running_turn_id FROM conversations WHERE id = 'r1'"), "<null>");
  // The repeat would also meet a conversation id that is taken, but the claim decides first: the
  // answer is NotClaimed, not an error of the query.
  EXPECT_EQ(run_to_end(repo_->create_conversation_settling(rows)).value(), RemoteCreateOutcome::NotClaimed);
}

// Settling keeps at most 10,000 records for a device. The done records have the completion times 1
// to 10,000 and the new claim settles at 1200, so there is one record too many. The oldest, with
// time 1, has to go: the smallest time left is 2 and the claim just settled is still there.
TEST_F(Settling, ASettleBoundsTheDeviceRecords) {
  // 10,000 done records of one device plus the claim being settled: 10,001 rows.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
          INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, outcome, claimed_at, completed_at)
          SELECT 'dddddddddddddddddddddddddddddddddddddddddd' || 'd', randomblob(16), zeroblob(32), i, 'done', '{}', 1, i FROM n;)");
  auto s = claim(200);
  EXPECT_TRUE(run_to_end(repo_->insert_message_settling(message("m1", "c1", 1), "t", s)).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_idem"), 10'000);
  EXPECT_EQ(claim_state(s), "done");
  EXPECT_EQ(count("SELECT MIN(completed_at) FROM tunnel_idem"), 2);
}

// ---- messages ----

TEST_F(ConversationRepo, MessagePagesLeaveOutCronAndSkillRows) {
  add(conversation("c1", 1));
  // Two messages share each time, m100 and m101 at 0, m102 and m103 at 1, up to m111 at 5, so a
  // page of five cuts through a pair and the order within one time matters.
  for (int i = 0; i < 12; ++i)
    add(message("m" + std::to_string(100 + i), "c1", i / 2));  // pairs share a time
  add(message("cron", "c1", 3, "cron_trigger"));
  auto hidden = message("hidden", "c1", 20);
  hidden.hidden = true;
  add(hidden);

  // Page 0 and size 0 read as the first page of the default size. The total of 13 is the twelve
  // messages and the hidden one: hidden rows are part of this list, the cron row is not.
  auto first = run_to_end(repo_->get_messages("c1", 0, 0, false)).value();
  EXPECT_EQ(first.total, 13u);
  EXPECT_EQ(first.items.size(), 13u);
  EXPECT_FALSE(first.has_more);
  // Newest first, the hidden row at time 20 leads, followed by m111 to m108; that fills page one.
  // The second page therefore starts at m107, and with ten of 13 rows passed there is more to
  // come.
  auto page2 = run_to_end(repo_->get_messages("c1", 2, 5, true)).value();
  EXPECT_EQ(ids(page2.items), (std::vector<std::string>{"m107", "m106", "m105", "m104", "m103"}));
  EXPECT_TRUE(page2.has_more);
  // The cron row exists but is no message to the usual reads, single or listed; the legacy list is
  // the way to reach it.
  EXPECT_FALSE(run_to_end(repo_->get_message("c1", "cron")).value());
  EXPECT_EQ(run_to_end(repo_->list_legacy_cron_trigger_messages("c1")).value().size(), 1u);

  MessageRowUpdate update;
  // The status is set to null on purpose, which this type keeps apart from leaving the field out
  // of the update.
  update.status = common::record::TriState<common::MessageStatus>::null();
  update.content = "changed";
  ASSERT_TRUE(run_to_end(repo_->update_message("m100", update)));
  EXPECT_EQ(run_to_end(repo_->get_message("c1", "m100")).value()->content, "changed");
  // No row is called m1, as the ids start at m100. With fields to write that is not found; an
  // update with no fields succeeds without looking for the row, just as it does for conversations.
  auto missing = run_to_end(repo_->update_message("m1", update));
  EXPECT_EQ(missing.error().text(), "Message 'm1' not found");
  EXPECT_TRUE(run_to_end(repo_->update_message("m1", MessageRowUpdate{})));
  EXPECT_TRUE(run_to_end(repo_->insert_message(message("m100", "c1", 1))).error().is_query());
}

// Page sizes above the cap read as the cap, for the list and the search, and
// the largest page and page size compute their offset and limit without
// wrapping: an empty page past the end, with the whole total.
TEST_F(ConversationRepo, PageSizesAreCappedAndExtremePagesDoNotWrap) {
  add(conversation("c1", 1));
  // Fifty rows more than one page may hold, so a request above the cap needs exactly two pages: a
  // full one and one of 50.
  const std::uint32_t over = kMaxMessagePageSize + 50;
  for (std::uint32_t i = 0; i < over; ++i)
    add(message(fmt::format("m{:04}", i), "c1", static_cast<std::int64_t>(i)));
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t page;
    std::uint32_t page_size;
    std::size_t items;
    bool has_more;
    std::string first;  // id of the first item, when any
  };
  // The first two rows ask for the largest size and must step by the cap, so page 2 starts at the
  // row numbered kMaxMessagePageSize. The two with the largest page number would wrap to a small
  // offset in 32-bit arithmetic and show rows again. Page 0 reads as page 1.
  const Case cases[] = {
      {1, kMax, kMaxMessagePageSize, true, "m0000"},
      {2, kMax, 50, false, fmt::format("m{:04}", kMaxMessagePageSize)},
      {1, kMaxMessagePageSize + 1, kMaxMessagePageSize, true, "m0000"},
      {kMax, kMax, 0, false, ""},
      {kMax, 1, 0, false, ""},
      {0, 1, 1, true, "m0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.page_size));
    auto listed = run_to_end(repo_->get_messages("c1", c.page, c.page_size, false));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(listed->total, over);
    EXPECT_EQ(listed->items.size(), c.items);
    EXPECT_EQ(listed->has_more, c.has_more);
    // The second half of the condition keeps front() off an empty list when the size is already
    // wrong; that case has been reported by the expectation above.
    if (!c.first.empty() && !listed->items.empty()) {
      EXPECT_EQ(listed->items.front().id, c.first);
    }
    // The search goes newest first while the list above goes oldest first, so the counts are
    // compared here and not the first id. All the messages say "hello", so "hel" finds every one.
    auto found = run_to_end(repo_->search_messages("u1", "hel", c.page, c.page_size));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->total, over);
    EXPECT_EQ(found->items.size(), c.items);
    EXPECT_EQ(found->has_more, c.has_more);
  }
}

// Pages past the middle are read from the other end and turned round: for
// every page size and both orders, the pages one after another give the whole
// list once, in order, rows of one time in the order they were written
// (their ids sort the other way).
TEST_F(ConversationRepo, PagesFromEitherEndJoinIntoTheWholeList) {
  add(conversation("c1", 1));
  std::vector<std::string> ascending;
  for (int i = 0; i < 23; ++i) {
    // The ids run down while time runs up: the first message written is m22, the last m00.
    // Ordering rows of one time by id instead of by when they were written would turn each group
    // of three round and show at once.
    const std::string id = fmt::format("m{:02}", 22 - i);
    add(message(id, "c1", i / 3));  // three messages a millisecond
    ascending.push_back(id);
  }
  // Sits among the messages in time but is not part of the list. If it were counted in an offset,
  // the pages read from one end and from the other would no longer meet.
  add(message("cron", "c1", 4, "cron_trigger"));
  for (bool descending : {false, true}) {
    std::vector<std::string> expected = ascending;
    if (descending) std::reverse(expected.begin(), expected.end());
    // Apart from 1, none of these sizes divides 23, so the last page is a short one: size 5 gives
    // four full pages and one of three. That is where reading from the far end has to get the
    // number of rows right.
    for (std::uint32_t size = 1; size <= 8; ++size) {
      SCOPED_TRACE(fmt::format("{} size {}", descending ? "desc" : "asc", size));
      std::vector<std::string> joined;
      for (std::uint32_t page = 1;; ++page) {
        auto listed = run_to_end(repo_->get_messages("c1", page, size, descending));
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(listed->total, 23u);
        for (const auto& row : listed->items) joined.push_back(row.id);
        if (!listed->has_more) break;
        // Even pages of one row need only 23 rounds, so reaching 30 means has_more does not turn
        // false; the check ends the loop instead of letting it run on.
        ASSERT_LT(page, 30u);
      }
      EXPECT_EQ(joined, expected);
    }
  }
}

// Hits of the same time come in one fixed order (newest first, then by id),
// so paging through them shows each hit once.
TEST_F(ConversationRepo, SearchPagesOverHitsOfOneTimeShowEachOnce) {
  add(conversation("c1", 1));
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    const std::string id = fmt::format("m{}", i);
    add(message(id, "c1", 7));
    // Put in front each time, so m8 is expected first and m0 last.
    expected.insert(expected.begin(), id);
  }
  std::vector<std::string> joined;
  for (std::uint32_t page = 1; page <= 9; ++page) {
    auto found = run_to_end(repo_->search_messages("u1", "hello", page, 1));
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->items.size(), 1u);
    joined.push_back(found->items.front().message_id);
    // With nine hits and one to a page, pages 1 to 8 announce more and page 9 does not, although
    // it is a full page.
    EXPECT_EQ(found->has_more, page < 9);
  }
  EXPECT_EQ(joined, expected);
}

// The query is a LIKE pattern between two "%": its own "%" and "_" are
// wildcards, ASCII letters match in any case, and it stays a bound value.
TEST_F(ConversationRepo, SearchKeepsLikeWildcardsAndBindsTheQuery) {
  add(conversation("c1", 1));
  add(conversation("c2", 2, "u2"));
  // Chosen so that wildcards show. "50%" also finds "500 items" and "50 percent", since its
  // percent sign matches anything: three hits. "a_c" finds itself, "abc" and "ABC upper"; plain
  // "abc" finds the last two. The quotes, the backslash and the NEAR ... OR text must be taken as
  // plain characters.
  const std::vector<std::string> contents = {"50% off",     "500 items",       "a_c",
                                             "abc",         "it's \"quoted\"", "NEAR(x y) OR z*",
                                             "back\\slash", "ABC upper",       "50 percent"};
  for (std::size_t i = 0; i < contents.size(); ++i)
    add(message("m" + std::to_string(i), "c1", static_cast<std::int64_t>(i), "text", contents[i]));
  // u2's message has the text "abc" too. If the search did not keep to the user's conversations,
  // "abc" would give three hits instead of two.
  add(message("theirs", "c2", 1, "text", "abc"));
  struct Case {
    std::string query;
    std::optional<std::uint64_t> hits;  // none: refused
  };
  // Queries made of wildcards, or empty, match all nine messages. The two that look like SQL find
  // nothing, as no message has that text. A query of 60,000 letters is an ordinary search without
  // hits, while one of 60,000 percent signs is refused with an error.
  const Case cases[] = {
      {"50%", 3},
      {"a_c", 3},
      {"abc", 2},
      {"'s \"quo", 1},
      {"NEAR(x y) OR", 1},
      {"z*", 1},
      {"\\", 1},
      {"%", 9},
      {"_", 9},
      {"", 9},
      {"' OR 1=1 --", 0},
      {"x'); DROP TABLE messages; --", 0},
      {std::string(60'000, 'a'), 0},
      {std::string(60'000, '%'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Shortened for the trace, as two of the queries are 60,000 characters long.
    SCOPED_TRACE(c.query.substr(0, 20));
    auto page = run_to_end(repo_->search_messages("u1", c.query, 1, 0));
    if (!c.hits) {
      ASSERT_FALSE(page);
      EXPECT_TRUE(page.error().is_query());
      continue;
    }
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->total, *c.hits);
    EXPECT_EQ(page->items.size(), *c.hits);
    for (const auto& hit : page->items) EXPECT_EQ(hit.conversation_id, "c1");
  }
  // Nine messages of u1 and one of u2: the query that reads DROP TABLE was searched for as text,
  // and the table is still whole.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 10);
  auto newest = run_to_end(repo_->search_messages("u1", "", 1, 3)).value();
  EXPECT_TRUE(newest.has_more);
  EXPECT_EQ(newest.items.front().message_id, "m8");
}

// A conversation or message whose type or source this build does not know
// is listed with its text as stored.
TEST_F(ConversationRepo, UnknownTypesAndSourcesAreListedAsStored) {
  auto future = conversation("f", 2);
  future.type = "future-agent";
  future.source = "whatsapp";
  add(future);
  add(conversation("c1", 1));
  // The type is a word no code here knows, and it must come through the list and the search
  // unchanged rather than make the row unreadable or be replaced by a known type.
  add(message("m1", "c1", 1, "a_new_kind", "unknown kind"));
  add(message("m2", "c1", 2));

  auto page = run_to_end(repo_->list_paginated("u1", {}));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(ids(page->items), (std::vector<std::string>{"f", "c1"}));
  EXPECT_EQ(page->items[0].type, "future-agent");
  EXPECT_EQ(page->items[0].source, "whatsapp");
  EXPECT_EQ(run_to_end(repo_->get("f")).value()->type, "future-agent");

  auto messages = run_to_end(repo_->get_messages("c1", 1, 0, false));
  ASSERT_TRUE(messages) << messages.error().to_string();
  ASSERT_EQ(ids(messages->items), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(messages->items[0].type, "a_new_kind");
  auto found = run_to_end(repo_->search_messages("u1", "unknown", 1, 0));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].type, "a_new_kind");
}

// A row that cannot be read at all (a time stored as text) is left out of its
// list with a warning; the pages around it stay whole and paging goes on.
TEST_F(ConversationRepo, UnreadableRowIsLeftOutOfItsListWithAWarning) {
  // The conversations all name the job "j", so the same unreadable row is met by the job's list
  // and the paired-device list as well as by the pages.
  for (int i = 1; i <= 5; ++i) add(conversation("c" + std::to_string(i), i, "u1", R"({"cronJobId":"j"})"));
  for (int i = 1; i <= 5; ++i) add(message("m" + std::to_string(i), "c1", i));
  // SQLite keeps text that is no number as text even in an integer column, so the update succeeds
  // and the trouble shows when the row is read as a number.
  exec(
      "UPDATE conversations SET pinned_at = 'yesterday' WHERE id = 'c4';"
      "UPDATE messages SET created_at = 'yesterday' WHERE id = 'm2';");
  testing::LogCapture log;

  // Pages of 2: c5 | c4 (left out) c3 | c2 c1.
  ConversationFilters filters;
  filters.limit = 2;
  auto first = run_to_end(repo_->list_paginated("u1", filters));
  ASSERT_TRUE(first) << first.error().to_string();
  // The page read c5 and c4 and gives back one row with has_more true. A page shorter than its
  // limit is therefore not the last one; callers have to go by has_more. The total still counts
  // the unreadable row.
  EXPECT_EQ(ids(first->items), (std::vector<std::string>{"c5"}));
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->total, 5u);
  // The cursor is the last row that was handed out, c5, not the last one read. The second page
  // therefore meets c4 again, leaves it out again and gives c3.
  filters.cursor = "c5";
  auto second = run_to_end(repo_->list_paginated("u1", filters)).value();
  EXPECT_EQ(ids(second.items), (std::vector<std::string>{"c3"}));
  EXPECT_TRUE(second.has_more);
  filters.cursor = "c3";
  auto third = run_to_end(repo_->list_paginated("u1", filters)).value();
  EXPECT_EQ(ids(third.items), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_FALSE(third.has_more);
  EXPECT_EQ(ids(run_to_end(repo_->list_by_cron_job("u1", "j")).value()),
            (std::vector<std::string>{"c5", "c3", "c2", "c1"}));
  EXPECT_EQ(ids(run_to_end(repo_->list_remote_visible("u1", std::nullopt, 10)).value().items),
            (std::vector<std::string>{"c5", "c3", "c2", "c1"}));

  auto messages = run_to_end(repo_->get_messages("c1", 1, 0, false));
  ASSERT_TRUE(messages) << messages.error().to_string();
  // Four items but a total of five: the total is counted in the database, where m2 is still a row
  // of the conversation.
  EXPECT_EQ(ids(messages->items), (std::vector<std::string>{"m1", "m3", "m4", "m5"}));
  EXPECT_EQ(messages->total, 5u);
  auto hits = run_to_end(repo_->search_messages("u1", "hello", 1, 0));
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(hits->items.size(), 4u);

  EXPECT_TRUE(log.contains("a stored row could not be read; it is left out of the list"));
  // The warning names the row, so that a row missing from a list can be found in the database.
  EXPECT_TRUE(log.contains("id=c4"));
  EXPECT_TRUE(log.contains("id=m2"));
  // A single lookup still reports the row it cannot read.
  EXPECT_TRUE(run_to_end(repo_->get("c4")).error().is_query());
}

// An unfinished row on the assistant's side that is no tool call counts as stale. The finished row
// is out, and so is the one on the right although it is pending. The tool call is open as well but
// comes in its own list, because it is closed in another way.
TEST_F(ConversationRepo, StaleRuntimeMessages) {
  add(conversation("c1", 1));
  auto stale = message("stale", "c1", 1);
  stale.status = common::MessageStatus::Work;
  add(stale);
  auto finished = message("finished", "c1", 2);
  finished.status = common::MessageStatus::Finish;
  add(finished);
  auto right = message("right", "c1", 3);
  right.position = common::MessagePosition::Right;
  right.status = common::MessageStatus::Pending;
  add(right);
  auto tool = message("tool", "c1", 4, "tool_call");
  tool.status = common::MessageStatus::Work;
  add(tool);
  auto listed = run_to_end(repo_->list_unfinished_agent_rows());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(ids(listed->stale), std::vector<std::string>{"stale"});
  EXPECT_EQ(ids(listed->tool_calls), std::vector<std::string>{"tool"});
}

// Recovery's closes are written together: each found row finished with its
// flag, a row gone meanwhile reported as not found, the rest untouched.
TEST_F(ConversationRepo, StaleRowsAreClosedTogether) {
  add(conversation("c1", 1));
  for (const char* id : {"a", "b", "c"}) {
    auto row = message(id, "c1", 1, "text", R"({"content":"x"})");
    row.status = common::MessageStatus::Work;
    add(row);
  }
  // Each entry is an id with the hidden flag it gets when closed. The result has one answer per
  // entry in the same order, so the unknown id in the middle gives false without shifting the
  // answer for b or stopping its close.
  auto found = run_to_end(repo_->close_stale_runtime_messages({{"a", false}, {"gone", true}, {"b", true}}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || hidden || ':' || content, ' ') FROM "
                 "(SELECT * FROM messages ORDER BY id)"),
            R"(a:finish:0:{"content":"x"} b:finish:1:{"content":"x"} c:work:0:{"content":"x"})");
  EXPECT_EQ(run_to_end(repo_->close_stale_runtime_messages({})).value(), std::vector<bool>{});

  // A failure writes nothing at all.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.id = 'c' BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  // a and b are put back to work; c was never closed. The trigger made just before refuses updates
  // of c, so this statement passes it.
  exec("UPDATE messages SET status = 'work', hidden = 0 WHERE id IN ('a', 'b')");
  // The update of c is refused. All three rows must still be at work afterwards: if a had been
  // closed on its own, the count would be 2.
  EXPECT_FALSE(run_to_end(repo_->close_stale_runtime_messages({{"a", true}, {"c", true}})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE status = 'work'"), 3);
}

// Tool calls left running are listed apart from the streaming rows, and
// ended as failed: the row and the "status" of an object content; any other
// content is kept as it is.
TEST_F(ConversationRepo, InterruptedToolCallsAreListedAndEndedAsFailed) {
  add(conversation("c1", 1));
  // One row for each form the content may take, and rows that must be left alone: a finished call,
  // a text row, and an "acp_tool_call", whose type is not the one looked for.
  struct Seed {
    const char* id;
    const char* type;
    common::MessageStatus status;
    const char* content;
  } seeds[] = {
      {"running", "tool_call", common::MessageStatus::Work, R"({"name":"exec","status":"running"})"},
      {"pending", "tool_call", common::MessageStatus::Pending, R"({"name":"exec"})"},
      {"broken", "tool_call", common::MessageStatus::Work, "not json"},
      {"listed", "tool_call", common::MessageStatus::Work, R"(["running"])"},
      {"numbered", "tool_call", common::MessageStatus::Work, R"({"status":3})"},
      {"done", "tool_call", common::MessageStatus::Finish, R"({"status":"completed"})"},
      {"text", "text", common::MessageStatus::Work, R"({"content":"x"})"},
      {"acp", "acp_tool_call", common::MessageStatus::Work, R"({"status":"running"})"},
  };
  std::int64_t at = 1;
  for (const auto& seed : seeds) {
    // Each seed gets a later time than the one before, so the lists and the text read back below
    // come in the order of the table above.
    auto row = message(seed.id, "c1", at++, seed.type, seed.content);
    row.status = seed.status;
    add(row);
  }
  auto listed = run_to_end(repo_->list_unfinished_agent_rows());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(ids(listed->tool_calls),
            (std::vector<std::string>{"running", "pending", "broken", "listed", "numbered"}));
  EXPECT_EQ(ids(listed->stale), std::vector<std::string>{"text"});
  // Asked to close a text row and an unknown id as well. Both give false and the text row stays at
  // work: the call checks the type itself and does not trust the list it was given.
  auto found = run_to_end(repo_->close_interrupted_tool_calls(
      {"running", "pending", "broken", "listed", "numbered", "gone", "text"}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (std::vector<bool>{true, true, true, true, true, false, false}));
  // The row's status becomes "error" in all five. The content changes only where "status" is
  // already a string in an object, so "running" becomes "error" there. The object without it gets
  // none added, the number 3 stays, and the array and the broken text are kept as they are.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || content, ' ') FROM "
                 "(SELECT * FROM messages ORDER BY created_at)"),
            R"(running:error:{"name":"exec","status":"error"} pending:error:{"name":"exec"} )"
            R"(broken:error:not json listed:error:["running"] numbered:error:{"status":3} )"
            R"(done:finish:{"status":"completed"} text:work:{"content":"x"} acp:work:{"status":"running"})");
  EXPECT_EQ(ids(run_to_end(repo_->list_unfinished_agent_rows()).value().tool_calls),
            std::vector<std::string>{});
  EXPECT_EQ(run_to_end(repo_->close_interrupted_tool_calls({})).value(), std::vector<bool>{});
}

// What a killed run left is settled in one transaction: the streaming rows
// finished, the tool calls ended as failed, the running turns recorded as
// failed; a failure of any part writes nothing of the others.
TEST_F(ConversationRepo, InterruptedWorkIsSettledAllOrNothing) {
  add(conversation("c1", 1));
  add(conversation("c2", 2));
  auto stale = message("reply", "c1", 1, "text", R"({"content":"half"})");
  stale.status = common::MessageStatus::Work;
  add(stale);
  auto tool = message("tool", "c1", 2, "tool_call", R"({"status":"running"})");
  tool.status = common::MessageStatus::Work;
  add(tool);
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c1", "t1")));
  // The state of all messages and conversations as one line, so a single comparison shows that
  // nothing else moved. Missing values become "-", since joining a null would make the whole entry
  // null and drop it from the line.
  const auto state = [this] {
    return text(
        "SELECT (SELECT group_concat(id || ':' || status || ':' || hidden, ' ') FROM (SELECT * FROM messages "
        "ORDER BY id)) || ' ' || (SELECT group_concat(id || ':' || ifnull(running_turn_id, '-') || ':' || "
        "ifnull(last_turn_outcome, '-'), ' ') FROM (SELECT * FROM conversations ORDER BY id))");
  };
  const std::string before = "reply:work:0 tool:work:0 c1:t1:- c2:-:-";
  ASSERT_EQ(state(), before);

  // The refused write is the one to the conversation. The streaming row and the tool call are fine
  // by themselves, so finding them unchanged shows that the three parts share one transaction.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON conversations WHEN OLD.id = 'c1' BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  EXPECT_FALSE(run_to_end(repo_->settle_interrupted_work({{"reply", true}}, {"tool"}, 500)));
  EXPECT_EQ(state(), before);

  exec("DROP TRIGGER refuse");
  // Each list is answered on its own and in its own order: "gone" is second among the rows and
  // first among the tool calls, and its false stands at that place. An id that is gone does not
  // fail the call.
  auto settled =
      run_to_end(repo_->settle_interrupted_work({{"reply", true}, {"gone", false}}, {"gone", "tool"}, 500));
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_EQ(settled->closed, (std::vector<bool>{true, false}));
  EXPECT_EQ(settled->tool_calls_closed, (std::vector<bool>{false, true}));
  EXPECT_EQ(settled->failed_turns, std::vector<std::string>{"c1"});
  // The reply is finished and hidden as asked, the tool call has failed, and c1 has no running
  // turn but a last one that ended in error. c2, which had no turn running, is untouched.
  EXPECT_EQ(state(), "reply:finish:1 tool:error:0 c1:-:error c2:-:-");
  EXPECT_EQ(text("SELECT content FROM messages WHERE id = 'tool'"), R"({"status":"error"})");

  // Nothing left: nothing to settle.
  auto again = run_to_end(repo_->settle_interrupted_work({}, {}, 600));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->closed.empty() && again->tool_calls_closed.empty() && again->failed_turns.empty());
}

// A page in the middle of a long conversation steps over the rows before it
// in an index: it touches about as many database pages as the first and the
// last page, not a table row for every message before it. Every order and
// position gives the rows a plain sort gives.
TEST(ConversationPages, AMiddlePageTouchesAboutAsManyDatabasePagesAsTheEnds) {
  TempDir dir;
  StartupOptions options;
  options.pool.max_connections = 1;  // every call below runs on this one connection
  auto opened = init_database_staged(dir.path / "mirbex-backend.db", options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = *opened;
  SqliteConversationRepository repo(db);
  // The ids are scattered: i = 1, 2, 3 give m07919, m15838, m03746. They stay unique because 7919
  // and 20011 share no factor and i stays below 20011. Three messages share each time, and every
  // 97th or 89th row is of a type the list leaves out. c0 gets a copy of it all, so another
  // conversation's rows lie at the same times.
  ASSERT_TRUE(db.with_transaction([](Connection& c) {
    return c.execute_script(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) VALUES "
        "('c1', 'system_default_user', 'long', 'acp', '{}', 'finished', 1, 1), "
        "('c0', 'system_default_user', 'other', 'acp', '{}', 'finished', 1, 1);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO messages (id, conversation_id, type, content, position, status, hidden, created_at) "
        "SELECT printf('m%05d', (i * 7919) % 20011), 'c1', CASE WHEN i % 97 = 0 THEN 'cron_trigger' "
        "WHEN i % 89 = 0 THEN 'skill_suggest' ELSE 'text' END, "
        "json_object('content', 'message ' || i || ' ' || hex(randomblob(100))), 'left', 'finish', 0, i / 3 "
        "FROM n;"
        "INSERT INTO messages (id, conversation_id, type, content, created_at) "
        "SELECT 'o' || id, 'c0', type, content, created_at FROM messages WHERE conversation_id = 'c1';");
  }));
  // The pages the connection has asked its page cache for so far.
  auto touched = [&db]() -> std::int64_t {
    // The two counters belong to the connection and are not reset, so the cost of a call is the
    // difference of two readings. Hits and misses are added because a page already in the cache
    // was still asked for; counting misses alone would make later calls look cheap. high has to be
    // passed but is not used.
    auto read = [](Connection& c) -> std::expected<std::int64_t, DbError> {
      int hits = 0;
      int misses = 0;
      int high = 0;
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
      return std::int64_t{hits} + misses;
    };
    return db.with_connection(read).value();
  };
  // Each order once over the rows, as a plain sort gives them.
  const std::vector<std::string> ascending =
      db.with_connection([](Connection& c) {
          // The reference order: by time, and within one time by rowid, which is the order of
          // writing. It leaves out the same two types as the list does, or the positions would not
          // line up.
          return c.fetch_all(
              "SELECT id FROM messages WHERE conversation_id = 'c1' AND type NOT IN "
              "('cron_trigger', 'skill_suggest') ORDER BY created_at, rowid",
              [](const Row& r) { return r.get<std::string>("id"); });
        }).value();
  const auto total = ascending.size();
  ASSERT_GT(total, 19'000u);
  constexpr std::uint32_t kSize = 50;
  // Rounded up so that a last page that is not full still counts. Of the 20,000 rows 206 are cron
  // and 222 skill rows, which leaves 19,572: 392 pages, the last with 22 rows.
  const auto last_page = static_cast<std::uint32_t>((total + kSize - 1) / kSize);
  for (bool descending : {false, true}) {
    std::vector<std::string> order = ascending;
    if (descending) std::reverse(order.begin(), order.end());
    std::vector<std::int64_t> cost;
    // The place in this list is used below: the first and the last entry are the ends, the three
    // between them the middle pages. With 392 pages these are 196, 197 and 130, on both sides of
    // the point where reading from the other end pays off.
    for (std::uint32_t page : {1u, last_page / 2, last_page / 2 + 1, last_page / 3, last_page}) {
      SCOPED_TRACE(fmt::format("{} page {}", descending ? "desc" : "asc", page));
      const auto before = touched();
      auto listed = run_to_end(repo.get_messages("c1", page, kSize, descending));
      // Taken before anything is asserted, so that the cost list keeps one entry per page and the
      // reading holds this call alone.
      cost.push_back(touched() - before);
      ASSERT_TRUE(listed) << listed.error().to_string();
      EXPECT_EQ(listed->total, total);
      const auto from = (page - 1) * std::size_t{kSize};
      // The last page is cut at the total: page 392 runs from 19,550 to 19,572, and as that is the
      // end, has_more must be false.
      const auto to = std::min(from + kSize, total);
      std::vector<std::string> got;
      for (const auto& row : listed->items) got.push_back(row.id);
      EXPECT_EQ(got, std::vector<std::string>(order.begin() + from, order.begin() + to));
      EXPECT_EQ(listed->has_more, to < total);
    }
    // The middle pages are measured against the dearer of the two ends, not against a fixed
    // number, so the check does not depend on how many rows fit on a database page.
    const auto ends = std::max(cost[0], cost[4]);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_LT(cost[i], 3 * ends) << fmt::format("pages touched {}", cost);
  }
  db.close();
}

// ---- paired-device views ----

TEST_F(ConversationRepo, RemoteVisibility) {
  struct Case {
    const char* id;
    const char* user;
    std::optional<std::string> source;
    const char* type;
    const char* extra;
    bool visible;
  };
  // A row is visible when it is the user's own, has no source or the source "mirbex", is of type
  // mirbex or acp, and its extra is a JSON object that names no team. A teamId of blanks, tab and
  // no-break space included, names none, and neither does the number 5. An array or null as extra
  // hides the row.
  const Case cases[] = {
      {"plain", "u1", std::nullopt, "mirbex", "{}", true},
      {"acp", "u1", "mirbex", "acp", "{}", true},
      {"team-blank", "u1", std::nullopt, "acp", "{\"teamId\":\" \\t\u00a0\"}", true},
      {"team-number", "u1", std::nullopt, "acp", R"({"teamId":5})", true},
      {"team", "u1", std::nullopt, "acp", R"({"teamId":"t1"})", false},
      {"array", "u1", std::nullopt, "acp", "[]", false},
      {"null", "u1", std::nullopt, "acp", "null", false},
      {"chat", "u1", "telegram", "acp", "{}", false},
      {"gemini", "u1", std::nullopt, "gemini", "{}", false},
      {"theirs", "u2", std::nullopt, "acp", "{}", false},
  };
  for (const auto& c : cases) {
    auto row = conversation(c.id, 1, c.user, c.extra);
    row.source = c.source;
    row.type = c.type;
    add(row);
  }
  // The single lookup has to agree with the list below; otherwise a paired device could open a
  // conversation it is not shown, or be shown one it cannot open.
  for (const auto& c : cases)
    EXPECT_EQ(run_to_end(repo_->get_remote_visible("u1", c.id)).value().has_value(), c.visible) << c.id;
  // All rows have the same updated_at, so the ids alone decide, in descending order.
  auto page = run_to_end(repo_->list_remote_visible("u1", std::nullopt, 100)).value();
  EXPECT_EQ(ids(page.items), (std::vector<std::string>{"team-number", "team-blank", "plain", "acp"}));
  EXPECT_FALSE(page.has_more);
  auto two = run_to_end(repo_->list_remote_visible("u1", std::nullopt, 2)).value();
  EXPECT_EQ(ids(two.items), (std::vector<std::string>{"team-number", "team-blank"}));
  EXPECT_TRUE(two.has_more);
  // The cursor holds both the time and the id of the last row seen. With one time for all rows,
  // the time alone could not tell where to go on; with "team-blank" the next page starts at
  // "plain".
  auto rest =
      run_to_end(repo_->list_remote_visible("u1", RemoteConversationCursor{1, "team-blank"}, 2)).value();
  EXPECT_EQ(ids(rest.items), (std::vector<std::string>{"plain", "acp"}));
  EXPECT_FALSE(rest.has_more);
  // A limit of 0 is no error and still tells whether there is anything to list.
  EXPECT_TRUE(run_to_end(repo_->list_remote_visible("u1", std::nullopt, 0)).value().has_more);
}

// Each page takes the newest rows before the cursor and gives them oldest first, ready to be put
// above what is already shown. Tool calls belong to it; thinking rows and hidden rows do not.
TEST_F(ConversationRepo, RemoteMessagesPageBackwardsOldestFirst) {
  add(conversation("c1", 1));
  add(message("m1", "c1", 1));
  add(message("m2", "c1", 2, "tool_call"));
  add(message("m3", "c1", 3));
  add(message("thinking", "c1", 4, "thinking"));
  auto hidden = message("hidden", "c1", 5);
  hidden.hidden = true;
  add(hidden);
  // Without a cursor the page ends at the newest visible row: the hidden and the thinking rows are
  // newer but do not use up any of the two places.
  auto page = run_to_end(repo_->get_messages_before("c1", std::nullopt, 2)).value();
  EXPECT_EQ(ids(page.items), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(page.has_more);
  // The row named by the cursor is not repeated: before m2 there is only m1, and nothing further.
  auto older = run_to_end(repo_->get_messages_before("c1", RemoteMessageCursor{2, "m2"}, 2)).value();
  EXPECT_EQ(ids(older.items), std::vector<std::string>{"m1"});
  EXPECT_FALSE(older.has_more);
  // The lookup by id follows the same rule as the pages, so a row left out of them cannot be read
  // by its id either.
  EXPECT_FALSE(run_to_end(repo_->get_remote_message("c1", "hidden")).value());
  EXPECT_FALSE(run_to_end(repo_->get_remote_message("c1", "thinking")).value());
  EXPECT_TRUE(run_to_end(repo_->get_remote_message("c1", "m2")).value());
}

// ---- artifacts and snapshots ----

TEST_F(ConversationRepo, ArtifactStatusChangesAreCompareAndSet) {
  add(conversation("c1", 1));
  add(conversation("c2", 1));
  ConversationArtifactRow card;
  card.id = "a1";
  card.conversation_id = "c1";
  card.kind = common::ConversationArtifactKind::CronTrigger;
  card.status = common::ConversationArtifactStatus::Pending;
  card.payload = R"({"confirmation":"create"})";
  card.created_at = card.updated_at = 10;
  EXPECT_EQ(run_to_end(repo_->upsert_artifact(card)).value(), card);
  // Storing the same id again takes the new status but keeps the first creation time: 10, not the
  // 99 given here.
  auto again = card;
  again.created_at = 99;
  again.updated_at = 20;
  again.status = common::ConversationArtifactStatus::Active;
  auto stored = run_to_end(repo_->upsert_artifact(again)).value();
  EXPECT_EQ(stored.created_at, 10);
  EXPECT_EQ(stored.status, common::ConversationArtifactStatus::Active);
  // Back to pending, since the transition tested next starts from that status and the card was
  // left active.
  ASSERT_TRUE(run_to_end(repo_->upsert_artifact(card)));

  // The status expected, the status to set, and then an optional payload and job id. Where the
  // last two are empty, what is stored is kept, as the payload check below shows.
  ArtifactStatusTransition claim{"pending", "saved", std::nullopt, std::nullopt};
  EXPECT_FALSE(run_to_end(repo_->transition_artifact_status("c2", "a1", claim, 30)).value());
  auto saved = run_to_end(repo_->transition_artifact_status("c1", "a1", claim, 30)).value();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, common::ConversationArtifactStatus::Saved);
  EXPECT_EQ(saved->payload, card.payload);
  // The same transition a second time finds "saved" where it expects "pending" and gives nothing.
  // Of two callers that try to approve one card, just one gets the row back.
  EXPECT_FALSE(run_to_end(repo_->transition_artifact_status("c1", "a1", claim, 31)).value());

  // Half-approved at a crash: reopened at start-up; with its job id it stays.
  // A card whose payload is not JSON does not stop the others.
  exec(
      "INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, created_at, "
      "updated_at) "
      "VALUES ('broken', 'c1', 'cron_trigger', 'saved', 'not json', 1, 1)");
  // One card is reopened: a1, saved but without a job id. The transition after it expects
  // "pending" and succeeds, which shows that the card really went back.
  EXPECT_EQ(run_to_end(repo_->reopen_unfinished_cron_approvals(40)).value(), 1u);
  ASSERT_TRUE(run_to_end(repo_->transition_artifact_status("c1", "a1", claim, 50)).value());
  // From saved to saved: the status stays, while the job id and the new payload are added. That
  // job id is what keeps the card from being reopened by the next call.
  ArtifactStatusTransition done{
      "saved", "saved", std::string(R"({"confirmation":"create","cron_job_id":"j"})"), std::string("j")};
  auto with_job = run_to_end(repo_->transition_artifact_status("c1", "a1", done, 60)).value();
  EXPECT_EQ(with_job->cron_job_id, "j");
  EXPECT_EQ(run_to_end(repo_->reopen_unfinished_cron_approvals(70)).value(), 0u);
  EXPECT_FALSE(run_to_end(repo_->update_artifact_status("c1", "nope", "dismissed", 1)).value());
}

TEST_F(ConversationRepo, PendingCardsAreTheUsersOldest200) {
  add(conversation("c1", 1));
  add(conversation("c2", 1));
  add(conversation("theirs", 1, "u2"));
  // 250 cards with the times 1 to 250, the even ones in c1 and the odd ones in c2. The two extra
  // rows have time 0 and would come first if they counted: one is of another kind, the other
  // belongs to u2.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250)
          INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, created_at, updated_at)
          SELECT printf('a%03d', i), CASE WHEN i % 2 = 0 THEN 'c1' ELSE 'c2' END, 'cron_trigger', 'pending', '{}', i, i
          FROM n;
          INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, created_at, updated_at)
          VALUES ('s', 'c1', 'skill_suggest', 'pending', '{}', 0, 0), ('t', 'theirs', 'cron_trigger', 'pending', '{}', 0, 0);)");
  // The limit takes the oldest, so the cards from a201 on are the ones left out. For c1 alone
  // there are 125 cards, which is under the limit, so all of them come.
  auto cards = run_to_end(repo_->list_pending_cron_cards("u1", std::nullopt)).value();
  ASSERT_EQ(cards.size(), 200u);
  EXPECT_EQ(cards.front().id, "a001");
  EXPECT_EQ(cards.back().id, "a200");
  EXPECT_EQ(run_to_end(repo_->list_pending_cron_cards("u1", std::string("c1"))).value().size(), 125u);
}

TEST_F(ConversationRepo, SkillSuggestionsSavedAndSnapshotsUpserted) {
  add(conversation("c1", 1));
  exec(
      R"(INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, payload, created_at, updated_at)
          VALUES ('p', 'c1', 'j', 'skill_suggest', 'pending', '{}', 1, 1), ('s', 'c1', 'j', 'skill_suggest', 'saved', '{}', 2, 2);)");
  // Both suggestions of the job are returned, but only the pending one is written: p gets the time
  // 9, while s was saved before and keeps its 2.
  auto marked = run_to_end(repo_->mark_skill_suggest_artifacts_saved("j", 9)).value();
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].updated_at, 9);
  EXPECT_EQ(marked[1].updated_at, 2);
  EXPECT_TRUE(run_to_end(repo_->mark_skill_suggest_artifacts_saved("none", 9)).value().empty());

  exec(
      R"(INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name, agent_backend,
            rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode,
            created_at, updated_at)
          VALUES ('def1', 'key1', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', 'auto', 1, 1);)");
  AssistantSnapshotInput in;
  in.conversation_id = "c1";
  in.assistant_definition_id = "def1";
  in.assistant_key = "key1";
  in.assistant_source = "user";
  in.assistant_name = "A";
  in.assistant_avatar_type = "none";
  in.agent_backend = "claude";
  in.default_model_mode = in.default_permission_mode = in.default_skills_mode = in.default_mcps_mode = "auto";
  in.resolved_skill_ids = in.resolved_disabled_builtin_skill_ids = in.resolved_mcp_ids = "[]";
  auto first = run_to_end(repo_->upsert_assistant_snapshot(in)).value();
  // The creation time is set to 5 by hand. Two upserts may fall into the same millisecond, and
  // then a creation time written anew would look like one that was kept.
  exec("UPDATE conversation_assistant_snapshots SET created_at = 5");
  in.assistant_name = "B";
  auto second = run_to_end(repo_->upsert_assistant_snapshot(in)).value();
  EXPECT_EQ(second->created_at, 5);
  EXPECT_EQ(second->assistant_name, "B");
  // Not strictly greater, as both upserts can happen within one tick of the clock.
  EXPECT_GE(second->updated_at, first->updated_at);
  // Tells whether there was a snapshot to delete, so the second call gives false and no error.
  EXPECT_TRUE(run_to_end(repo_->delete_assistant_snapshot("c1")).value());
  EXPECT_FALSE(run_to_end(repo_->delete_assistant_snapshot("c1")).value());
}

// What a start reads of the history (the agent rows left open, the turns left
// running) is found through indexes of only those rows: thousands of finished
// messages cost the start's statements nothing, and what they find is as
// before. One connection, so the statements the calls ran are the ones kept
// on it and can be looked at.
class ConversationRepoStart : public ConversationRepo {
 protected:
  // Set in the constructor because SetUp opens the database with these options; a change made
  // after that would no longer reach the pool.
  ConversationRepoStart() { options_.pool.max_connections = 1; }
};

TEST_F(ConversationRepoStart, StartUpReadsVisitOnlyTheOpenRows) {
  add(conversation("c1", 1));
  add(conversation("c2", 1));
  constexpr int kFinished = 3000;
  // The finished rows cover both conversations, three types and both sides, so no other condition
  // than the status keeps them out. The doubled braces are for fmt and come out as {}.
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
                  "SELECT 'done' || i, CASE i % 2 WHEN 0 THEN 'c1' ELSE 'c2' END, "
                  "CASE i % 3 WHEN 0 THEN 'text' WHEN 1 THEN 'thinking' ELSE 'tool_call' END, '{{}}', "
                  "CASE i % 4 WHEN 0 THEN 'right' ELSE 'left' END, 'finish', i FROM n",
                  kFinished));
  struct Open {
    const char* id;
    const char* type;
    common::MessagePosition position;
    common::MessageStatus status;
    std::int64_t at;
  };
  using common::MessagePosition;
  using common::MessageStatus;
  // The first four are to be found, and their times run against the order they are stored in, so
  // the lists must sort: thinking at 10 before text at 50, the tool call at 20 before the one at
  // 30. The last three miss one condition each: the side, the type, the status.
  const std::vector<Open> rows = {
      {"text-work", "text", MessagePosition::Left, MessageStatus::Work, 50},
      {"thinking-pending", "thinking", MessagePosition::Left, MessageStatus::Pending, 10},
      {"tool-work", "tool_call", MessagePosition::Left, MessageStatus::Work, 30},
      {"tool-pending", "tool_call", MessagePosition::Left, MessageStatus::Pending, 20},
      {"right-pending", "text", MessagePosition::Right, MessageStatus::Pending, 5},
      {"tips-work", "tips", MessagePosition::Left, MessageStatus::Work, 6},
      {"text-error", "text", MessagePosition::Left, MessageStatus::Error, 7},
  };
  for (const auto& open : rows) {
    auto row = message(open.id, "c1", open.at, open.type);
    row.position = open.position;
    row.status = open.status;
    add(row);
  }
  exec("UPDATE conversations SET running_turn_id = 'turn-1', status = 'running' WHERE id = 'c1'");

  auto listed = run_to_end(repo_->list_unfinished_agent_rows());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(ids(listed->stale), (std::vector<std::string>{"thinking-pending", "text-work"}));
  EXPECT_EQ(ids(listed->tool_calls), (std::vector<std::string>{"tool-pending", "tool-work"}));
  auto failed = run_to_end(repo_->fail_interrupted_turns(99));
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_EQ(*failed, std::vector<std::string>{"c1"});
  EXPECT_EQ(text("SELECT last_turn_id || ':' || status FROM conversations WHERE id = 'c1'"),
            "turn-1:finished");
  // A row that leaves its open state leaves the index: the next start finds
  // the rest.
  exec("UPDATE messages SET status = 'finish' WHERE id = 'text-work'");
  EXPECT_EQ(ids(run_to_end(repo_->list_unfinished_agent_rows()).value().stale),
            std::vector<std::string>{"thinking-pending"});
  EXPECT_TRUE(run_to_end(repo_->fail_interrupted_turns(100)).value().empty());

  auto looked = db_->with_connection([&](Connection& c) -> std::expected<int, DbError> {
    // The statements are collected first and explained afterwards. The EXPLAIN calls prepare
    // statements of their own on this connection, and their text contains the same words, so a
    // walk that was still going on could come upon them.
    std::vector<std::pair<std::string, int>> ran;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      const std::string sql = sqlite3_sql(st);
      if (sql.find("FROM messages m") != std::string::npos ||
          sql.find("WHERE running_turn_id IS NOT NULL") != std::string::npos)
        ran.emplace_back(sql, sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0));
    }
    int seen = 0;
    for (const auto& [sql, steps] : ran) {
      SCOPED_TRACE(sql);
      ++seen;
      // Two runs each: a visit of the finished rows would take thousands.
      EXPECT_LT(steps, kFinished / 4);
      std::vector<std::string> plan;
      auto listed_plan = c.for_each("EXPLAIN QUERY PLAN " + sql, [&](const Row& row) {
        plan.push_back(row.get<std::string>("detail").value_or(""));
      });
      EXPECT_TRUE(listed_plan.has_value());
      const auto on_open_rows = [](const std::string& step) {
        return step.find("idx_messages_open_agent_rows") != std::string::npos ||
               step.find("idx_conversations_running_turn") != std::string::npos;
      };
      // Naming the index is required of at least one step. A SCAN is accepted as long as it runs
      // over one of the two indexes, since these hold the open rows only, and a TEMP B-TREE would
      // mean that the rows are sorted after reading.
      EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), on_open_rows)) << fmt::format("{}", plan);
      for (const auto& step : plan) {
        if (step.starts_with("SCAN")) {
          EXPECT_TRUE(on_open_rows(step)) << step;
        }
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
      }
    }
    return seen;
  });
  ASSERT_TRUE(looked) << looked.error().to_string();
  // Also guards the search by text above: if the wording of a statement changed and nothing
  // matched, the loop would check nothing and still pass.
  EXPECT_EQ(*looked, 2);
}

// The conversations that name a team are read through the index of only
// those: one team's, or every team's, oldest first, never a visit of the
// others; a binding cleared (the key set to null) leaves the index.
TEST_F(ConversationRepoStart, TeamBoundConversationsAreReadThroughTheirIndexOnly) {
  constexpr int kOthers = 3000;
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
      "SELECT 'plain' || i, 'u1', 'n', 'acp', '{{\"cronJobId\":\"j\"}}', 'pending', i, i FROM n",
      kOthers));
  // Creation and update get the same time, so "oldest first" means the same by either of them. The
  // doubled braces are fmt's way to write single ones.
  auto bound = [](std::string id, std::int64_t at, const char* team) {
    auto row = conversation(std::move(id), at, "u1",
                            fmt::format(R"({{"teamId":"{}","slot_id":"s","role":"teammate"}})", team));
    row.created_at = at;
    return row;
  };
  add(bound("mate-b", 20, "t1"));
  add(bound("lead-a", 10, "t1"));
  add(bound("other", 15, "t2"));
  // The oldest of all, with the key present but null. It would lead the list of every team if the
  // presence of the key were enough.
  add(conversation("released", 5, "u1", R"({"teamId":null,"slot_id":null})"));

  const auto ids = [](const std::vector<ConversationRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  auto one = run_to_end(repo_->list_team_bound(std::string("t1")));
  ASSERT_TRUE(one) << one.error().to_string();
  // Stored in the order mate-b, lead-a, other, and expected by time: 10 and 20 for t1, and with
  // t2's conversation at 15 between them when every team is asked for.
  EXPECT_EQ(ids(*one), (std::vector<std::string>{"lead-a", "mate-b"}));
  auto every = run_to_end(repo_->list_team_bound(std::nullopt));
  ASSERT_TRUE(every) << every.error().to_string();
  EXPECT_EQ(ids(*every), (std::vector<std::string>{"lead-a", "other", "mate-b"}));
  EXPECT_TRUE(run_to_end(repo_->list_team_bound(std::string("t9"))).value().empty());

  auto looked = db_->with_connection([&](Connection& c) -> std::expected<int, DbError> {
    int seen = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      const std::string sql = sqlite3_sql(st);
      if (sql.find("json_extract(extra, '$.teamId')") == std::string::npos) continue;
      SCOPED_TRACE(sql);
      ++seen;
      // All runs of the statement together must stay under 750 steps; going through the 3000
      // conversations without a team would take more.
      EXPECT_LT(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0), kOthers / 4);
      std::vector<std::string> plan;
      auto listed_plan = c.for_each("EXPLAIN QUERY PLAN " + sql, [&](const Row& row) {
        plan.push_back(row.get<std::string>("detail").value_or(""));
      });
      EXPECT_TRUE(listed_plan.has_value());
      EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& step) {
        return step.find("idx_conversations_team_id") != std::string::npos;
      })) << fmt::format("{}", plan);
    }
    return seen;
  });
  ASSERT_TRUE(looked) << looked.error().to_string();
  // One statement for a single team and one for all of them. The third call, for t9, runs the
  // first statement again, so it adds none.
  EXPECT_EQ(*looked, 2);
}

// Whether a conversation holds a message counts rows of every type and
// visibility, and is one probe of the message index however many rows the
// other conversations hold.
TEST_F(ConversationRepoStart, HoldingMessagesIsOneProbeOfTheConversationsRows) {
  constexpr int kOthers = 3000;
  add(conversation("busy", 1));
  add(conversation("empty", 2));
  add(conversation("trigger", 3));
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO messages (id, conversation_id, type, content, position, created_at) "
                  "SELECT 'm' || i, 'busy', 'text', '{{}}', 'left', i FROM n",
                  kOthers));
  // The only message of its conversation, hidden and of a type the message pages leave out. It
  // still makes the conversation one that holds messages.
  auto hidden = message("t1", "trigger", 5, "cron_trigger");
  hidden.hidden = true;
  add(hidden);

  for (const auto& [id, holds] : std::vector<std::pair<std::string, bool>>{
           {"busy", true}, {"empty", false}, {"trigger", true}, {"nowhere", false}}) {
    SCOPED_TRACE(id);
    auto held = run_to_end(repo_->has_messages(id));
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(*held, holds);
  }
  auto steps = db_->with_connection([&](Connection& c) -> std::expected<int, DbError> {
    int seen = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      if (std::string(sqlite3_sql(st)).find("EXISTS(SELECT 1 FROM messages") == std::string::npos) continue;
      ++seen;
      // The four calls share one statement, so its steps are those of all four together. Going
      // through the 3000 rows of "busy" just once would pass 100.
      EXPECT_LT(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0), 100);
    }
    return seen;
  });
  ASSERT_TRUE(steps) << steps.error().to_string();
  EXPECT_EQ(*steps, 1);
}

// A turn's reply is read through the page index by the message it answers,
// however many rows came after it: the statements step over the turn's own
// rows, never the conversation's, and sort nothing; what they find is the
// turn's visible text rows only, up to the next user message, rows of one
// time placed by the order they were written.
TEST_F(ConversationRepoStart, ATurnsReplyRowsAreReadByItsMessageThroughTheIndex) {
  add(conversation("c1", 1));
  add(conversation("c2", 1));
  constexpr int kLater = 3000;
  // A user message is one on the right side; it opens a turn and ends the one before it.
  const auto asked = [](std::string id, std::int64_t at) {
    MessageRow row = message(std::move(id), "c1", at);
    row.position = common::MessagePosition::Right;
    return row;
  };
  // The turn of old-asked has two visible text rows. The hidden row and the tool call between them
  // and the row of c2 must not come along, and next-asked at 20 ends the turn, so next-r belongs
  // to the following one.
  add(asked("old-asked", 10));
  add(message("old-r1", "c1", 11, "text", R"({"content":"the "})"));
  MessageRow hidden = message("old-hidden", "c1", 12, "text", R"({"content":"superseded"})");
  hidden.hidden = true;
  add(hidden);
  add(message("old-tool", "c1", 13, "tool_call"));
  add(message("old-r2", "c1", 14, "text", R"({"content":"reply"})"));
  add(message("other-conv", "c2", 15));
  add(asked("next-asked", 20));
  add(message("next-r", "c1", 21));
  // One millisecond: a user message, its reply, the next user message and
  // its reply, written in that order, their ids sorting the other way.
  add(asked("t3", 50));
  add(message("t2", "c1", 50));
  add(asked("t1", 50));
  add(message("t0", "c1", 50));
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
      "SELECT 'later' || i, 'c1', 'text', '{{}}', CASE i % 2 WHEN 0 THEN 'right' ELSE 'left' END, "
      "'finish', 100 + i FROM n",
      kLater));
  add(asked("last-asked", 100000));
  add(message("last-r", "c1", 100001));
  // Turns both a missing result and an empty list into no ids; where the difference matters, the
  // test looks at has_value itself.
  const auto ids = [](const std::optional<std::vector<MessageRow>>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<MessageRow>{})) out.push_back(row.id);
    return out;
  };
  auto old = run_to_end(repo_->get_turn_reply_rows("c1", "old-asked"));
  ASSERT_TRUE(old) << old.error().to_string();
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ(ids(*old), (std::vector<std::string>{"old-r1", "old-r2"}));
  EXPECT_EQ(ids(run_to_end(repo_->get_turn_reply_rows("c1", "last-asked")).value()),
            std::vector<std::string>{"last-r"});
  // All four rows have the time 50, so the place in the order of writing decides: t2 was written
  // between t3 and t1 and is t3's reply. After t1 come t0 and then later1 at 101, which is on the
  // left because 1 is odd; later2 is a user message and ends the turn.
  EXPECT_EQ(ids(run_to_end(repo_->get_turn_reply_rows("c1", "t3")).value()), std::vector<std::string>{"t2"});
  EXPECT_EQ(ids(run_to_end(repo_->get_turn_reply_rows("c1", "t1")).value()),
            (std::vector<std::string>{"t0", "later1"}));
  // Every visible row of the turn (its tool calls too) for a continuation.
  EXPECT_EQ(ids(run_to_end(repo_->get_turn_rows("c1", "old-asked")).value()),
            (std::vector<std::string>{"old-r1", "old-tool", "old-r2"}));
  // Not a user message, not of that conversation, not stored: none.
  for (const auto& [conversation, id] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "old-r1"}, {"c2", "old-asked"}, {"c1", "never"}}) {
    // No value at all, as opposed to the empty list of a turn that has no reply yet: the caller
    // can tell a wrong message from an unanswered one.
    EXPECT_FALSE(run_to_end(repo_->get_turn_reply_rows(conversation, id)).value().has_value()) << id;
    EXPECT_FALSE(run_to_end(repo_->get_turn_rows(conversation, id)).value().has_value()) << id;
  }

  auto looked = db_->with_connection([&](Connection& c) -> std::expected<int, DbError> {
    int seen = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(c.raw(), st)) {
      const std::string sql = sqlite3_sql(st);
      // Both phrases are needed to pick out the statements of the two turn reads among all those
      // kept on this connection, the inserts included.
      if (sql.find("FROM messages WHERE conversation_id = ?") == std::string::npos ||
          sql.find("position") == std::string::npos)
        continue;
      SCOPED_TRACE(sql);
      ++seen;
      // Every call so far together: a visit of the later rows would take thousands.
      EXPECT_LT(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0), kLater / 4);
      std::vector<std::string> plan;
      auto listed_plan = c.for_each("EXPLAIN QUERY PLAN " + sql, [&](const Row& row) {
        plan.push_back(row.get<std::string>("detail").value_or(""));
      });
      EXPECT_TRUE(listed_plan.has_value());
      for (const auto& step : plan) {
        // Here not even a scan over an index is accepted: each step has to search for its place,
        // and nothing may be sorted afterwards.
        EXPECT_FALSE(step.starts_with("SCAN")) << step;
        EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
      }
    }
    return seen;
  });
  ASSERT_TRUE(looked) << looked.error().to_string();
  // The asked row, the next user row, and the turn's rows of either read.
  EXPECT_EQ(*looked, 4);
}

// A cut turn is the one the start-up close ended, until another turn runs:
// its input is the newest user message or teammate's message shown there,
// and what it kept is every visible assistant row after that input, found
// back from the newest row whatever the conversation held before.
TEST_F(ConversationRepoStart, ACutTurnIsReadFromTheTurnStateAndItsInput) {
  add(conversation("c1", 1));
  add(conversation("c2", 1));
  // 500 older messages, half of them from the user, which must play no part: the input is looked
  // for from the newest row backwards.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
      "SELECT 'old' || i, 'c1', 'text', '{}', CASE i % 2 WHEN 0 THEN 'right' ELSE 'left' END, 'finish', i "
      "FROM n");
  MessageRow asked = message("asked", "c1", 1000, "text", R"({"content":"do it"})");
  asked.position = common::MessagePosition::Right;
  add(asked);
  add(message("wrote", "c1", 1001, "text", R"({"content":"half"})"));
  // On the assistant's side by position, but the mark in its content makes it an input of the
  // turn. What the turn kept therefore starts after this row and not after "asked".
  MessageRow mail = message("mail", "c1", 1002, "text", R"({"content":"from lead","teammate_message":true})");
  add(mail);
  add(message("tool", "c1", 1003, "tool_call", R"({"name":"exec","status":"running"})"));
  MessageRow hidden = message("hidden", "c1", 1004, "text", R"({"content":"gone"})");
  hidden.hidden = true;
  add(hidden);
  // Content that is not JSON must not break the look for the teammate mark; the row is simply an
  // assistant row and is kept.
  add(message("more", "c1", 1005, "text", "not json"));
  const auto ids = [](const std::vector<MessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  // No turn ran, one runs, one ended: none is cut.
  EXPECT_FALSE(run_to_end(repo_->get_cut_turn("c1")).value().has_value());
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c1", "t1")));
  EXPECT_FALSE(run_to_end(repo_->get_cut_turn("c1")).value().has_value());
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c2", "t2")));
  // c2's turn ends with the outcome "error", which is also what the start-up close records. It
  // must still not count as cut, so the outcome alone does not decide.
  ASSERT_TRUE(run_to_end(repo_->finish_turn("c2", "t2", "error", 5, TurnOrder{"b", 1})));
  ASSERT_EQ(run_to_end(repo_->fail_interrupted_turns(10)).value(), std::vector<std::string>{"c1"});
  EXPECT_FALSE(run_to_end(repo_->get_cut_turn("c2")).value().has_value());

  const auto cut = run_to_end(repo_->get_cut_turn("c1"));
  ASSERT_TRUE(cut) << cut.error().to_string();
  ASSERT_TRUE(cut->has_value());
  // The last user message is given beside the kept rows. "wrote" comes after it but before the
  // teammate's message, so it is not among them, and the hidden row is left out as well.
  EXPECT_EQ((*cut)->turn_id, "t1");
  ASSERT_TRUE((*cut)->asked.has_value());
  EXPECT_EQ((*cut)->asked->id, "asked");
  // After the teammate's message, the turn's own input: its rows only.
  EXPECT_EQ(ids((*cut)->kept), (std::vector<std::string>{"tool", "more"}));

  // The next turn that runs ends the cut one's record.
  ASSERT_TRUE(run_to_end(repo_->mark_turn_running("c1", "t3")));
  EXPECT_FALSE(run_to_end(repo_->get_cut_turn("c1")).value().has_value());
}

}  // namespace
}  // namespace mirbex::db
