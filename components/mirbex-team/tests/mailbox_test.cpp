// The mailbox over a real database file: writes with and without files,
// unread peeks in order, marking read, and rows that cannot be read.

#include "mirbex/team/mailbox.hpp"

#include <gtest/gtest.h>

#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

using testing::run_to_end;

// Runs a Mailbox on a team database that is built anew for each test. The calls are driven to
// their end with run_to_end, and results are checked through the mailbox itself or by reading the
// table. Raw SQL prepares rows when a test needs fixed ids and times or a value that write would
// not produce. The helpers record a failed call as a test failure and then return an empty value,
// so the test goes on.
class MailboxTest : public ::testing::Test {
 protected:
  std::vector<std::string> unread_contents(const std::string& agent) {
    auto unread = run_to_end(mailbox.peek_unread("t1", agent));
    EXPECT_TRUE(unread) << unread.error().to_string();
    std::vector<std::string> out;
    for (const auto& m : unread.value_or(std::vector<MailboxMessage>{})) out.push_back(m.content);
    return out;
  }
  // An omitted `files` passes nullopt, while an explicit empty vector reaches the mailbox as a
  // present but empty list; the first test relies on that difference.
  MailboxMessage write(std::string to, std::string content,
                       std::optional<std::vector<std::string>> files = {}) {
    auto written =
        run_to_end(mailbox.write_with_files("t1", std::move(to), "lead", MailboxMessageType::Message,
                                            std::move(content), std::nullopt, std::move(files)));
    EXPECT_TRUE(written) << written.error().to_string();
    return written.value_or(MailboxMessage{});
  }
  // Reads the column itself, so a test sees the stored text and not what the mailbox parsed from
  // it. A failed query and a NULL column both give nullopt.
  std::optional<std::string> stored_files(const std::string& id) {
    auto value =
        db.database->query_scalar<std::optional<std::string>>("SELECT files FROM mailbox WHERE id = ?", id);
    return value && *value ? **value : std::nullopt;
  }

  // Members are built in declaration order, so db has to stand before mailbox, which is made from
  // db.repository.
  testing::TeamDatabase db;
  Mailbox mailbox{db.repository};
};

TEST_F(MailboxTest, WritesStoreFilesCompactOrNull) {
  // An empty list is stored as NULL, not as "[]", and comes back as nullopt.
  auto none = write("s1", "a", std::vector<std::string>{});
  auto two = write("s1", "b", std::vector<std::string>{"/x/a.txt", "/y/b.txt"});
  EXPECT_EQ(stored_files(none.id), std::nullopt);
  EXPECT_EQ(none.files, std::nullopt);
  EXPECT_EQ(stored_files(two.id), R"(["/x/a.txt","/y/b.txt"])");
  EXPECT_EQ(two.files, (std::vector<std::string>{"/x/a.txt", "/y/b.txt"}));
  EXPECT_FALSE(two.read);
  EXPECT_EQ(two.id.size(), 36u);

  auto from_user = run_to_end(mailbox.write("t1", "s1", "user", MailboxMessageType::Message, "hi", "short"));
  ASSERT_TRUE(from_user);
  EXPECT_EQ(from_user->from_agent_id, "user");
  EXPECT_EQ(from_user->summary, "short");
}

TEST_F(MailboxTest, PeekIsOldestFirstAndMarksNothing) {
  // m2 is inserted before m1 but is newer (20 against 10), so insertion order would give the wrong
  // result. m3, m4 and m5 are all older than m1, so a missed slot, team or read filter would put
  // one of them first.
  ASSERT_TRUE(db.database->execute(
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, created_at) VALUES "
      "('m2', 't1', 's1', 'lead', 'message', 'second', 0, 20), ('m1', 't1', 's1', 'lead', 'message', "
      "'first', 0, 10),"
      "('m3', 't1', 's2', 'lead', 'message', 'other slot', 0, 5), ('m4', 't2', 's1', 'lead', 'message', "
      "'other team', 0, 1),"
      "('m5', 't1', 's1', 'lead', 'message', 'was read', 1, 2)"));
  EXPECT_EQ(unread_contents("s1"), (std::vector<std::string>{"first", "second"}));
  // The same answer a second time shows that the first peek marked nothing.
  EXPECT_EQ(unread_contents("s1"), (std::vector<std::string>{"first", "second"}));

  // An id without a row does not fail the batch, and m1 is still marked.
  ASSERT_TRUE(run_to_end(mailbox.mark_read_batch({"m1", "unknown-id"})));
  EXPECT_EQ(unread_contents("s1"), (std::vector<std::string>{"second"}));
}

TEST_F(MailboxTest, MarkAllUnreadOfSeveralSlots) {
  write("s1", "a");
  write("s1", "b");
  write("s2", "c");
  write("s3", "untouched");
  auto marked = run_to_end(mailbox.mark_all_unread_for_agents_read("t1", {"s1", "s2", "nobody"}));
  ASSERT_TRUE(marked);
  // Two from s1 and one from s2; "nobody" has no mail and adds nothing.
  EXPECT_EQ(*marked, 3u);
  EXPECT_TRUE(unread_contents("s1").empty());
  EXPECT_EQ(unread_contents("s3"), (std::vector<std::string>{"untouched"}));
  auto again = run_to_end(mailbox.mark_all_unread_for_agents_read("t1", {"s1"}));
  // The fallback 99 keeps a failed call from passing as a count of zero.
  EXPECT_EQ(again.value_or(99), 0u);
}

// A broken files column loses only its files; the message is listed and
// marked like any other. (The table refuses unknown types; their rows are
// left out by MailboxMessage::from_row, see types_test.)
TEST_F(MailboxTest, BrokenFilesLoseOnlyTheFiles) {
  // '[1,' is cut-off JSON, put in by SQL because write takes a list of strings.
  ASSERT_TRUE(
      db.database->execute("INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, "
                           "files, read, created_at) VALUES "
                           "('b', 't1', 's1', 'lead', 'message', 'broken files', '[1,', 0, 2)"));
  auto unread = run_to_end(mailbox.peek_unread("t1", "s1"));
  ASSERT_TRUE(unread);
  ASSERT_EQ(unread->size(), 1u);
  EXPECT_EQ((*unread)[0].id, "b");
  EXPECT_EQ((*unread)[0].files, std::nullopt);
  auto marked = run_to_end(mailbox.mark_all_unread_for_agents_read("t1", {"s1"}));
  EXPECT_EQ(marked.value_or(99), 1u);
}

TEST_F(MailboxTest, DatabaseFailuresComeBackAsTheDatabaseError) {
  // Without the table, statements on it fail while the database stays open.
  ASSERT_TRUE(db.database->execute("DROP TABLE mailbox"));
  auto written =
      run_to_end(mailbox.write("t1", "s1", "lead", MailboxMessageType::Message, "x", std::nullopt));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), TeamError::Kind::Database);
  EXPECT_TRUE(written.error().to_string().starts_with("Database query failed: "))
      << written.error().to_string();
  // Nothing to mark reaches no statement, so it succeeds even here.
  EXPECT_TRUE(run_to_end(mailbox.mark_read_batch({})));
  EXPECT_FALSE(run_to_end(mailbox.mark_read_batch({"x"})));
}

}  // namespace
}  // namespace mirbex::team
