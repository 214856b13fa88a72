// The channel repository on a real database file: chat plugins, authorised
// chat users, chat sessions and pairing codes with their expiry sweep.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::error_of;
using testing::run_to_end;
using testing::value_of;

// Runs the channel repository against the database its base fixture opens, and checks both what
// each call returns and what is left in the tables. A call is driven to its end by run_to_end,
// whose result holds a value or a DbError; value_of and error_of pick out one side. The row
// builders fill in fixed members, so a test names only those it is about, and whole rows can be
// compared. Where the repository cannot produce or show a state, the tests go round it with SQL
// through exec and count. Sessions need their user stored first.
class ChannelRepository : public testing::RepositoryTest {
 protected:
  // The base goes first: it provides db_, which the repository is built on.
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_.emplace(*db_);
  }

  // Creation and update time start out equal, and the row starts as "connected" with a last
  // connection of 7. The update tests lean on these values to tell a member that was written from
  // one that was left alone.
  static ChannelPluginRow plugin(std::string id, std::int64_t created_at) {
    return {std::move(id), "telegram", "Bot", true, "sealed-config", "connected", 7, created_at, created_at};
  }
  // The user starts without a last activity, so a later value can only come from an update.
  static AssistantUserRow user(std::string id, std::string platform_user, std::int64_t authorized_at) {
    return {std::move(id), std::move(platform_user), "telegram", "Ann", authorized_at, std::nullopt,
            std::nullopt};
  }
  // The one time serves as both created_at and last_activity. Tests pass tiny values such as 5, so
  // that a touch with the current time is certain to be greater.
  static AssistantSessionRow session(std::string id, std::string user_id, std::optional<std::string> chat,
                                     std::int64_t at) {
    return {std::move(id), std::move(user_id), "gemini", std::nullopt, "/w", std::move(chat), at, at};
  }
  // A code expires 100 after it was requested, so a negative request time gives an early expiry:
  // -50 expires at 50. The sweep tests choose their cutoffs around this distance.
  static PairingCodeRow pairing(std::string code, std::int64_t requested_at, std::string status = "pending") {
    return {std::move(code),  "p1", "telegram", std::nullopt, requested_at, requested_at + 100,
            std::move(status)};
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // calling test carries on. It also guards the two dereferences below it.
  void expect_not_found(const std::optional<DbError>& error, const std::string& text) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_not_found());
    EXPECT_EQ(error->text(), text);
  }

  // Optional because the repository can only be built once SetUp has a database to give it.
  std::optional<SqliteChannelRepository> repo_;
};

// ---- plugins ----

TEST_F(ChannelRepository, PluginUpsertReplacesEverythingButItsCreationTime) {
  // The later plugin is stored first, so finding "p1" at the front below shows that the list does
  // not simply follow the order of insertion.
  ASSERT_TRUE(run_to_end(repo_->upsert_plugin(plugin("p2", 20))));
  ASSERT_TRUE(run_to_end(repo_->upsert_plugin(plugin("p1", 10))));
  auto all = value_of(repo_->get_all_plugins());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], plugin("p1", 10));

  // The last two members are the creation and update times, 99 and 50. Every member but the id
  // differs from the stored row, and the two nullopts check that an upsert also clears a value
  // that was set.
  ChannelPluginRow changed{"p1", "lark", "Other", false, "c2", std::nullopt, std::nullopt, 99, 50};
  ASSERT_TRUE(run_to_end(repo_->upsert_plugin(changed)));
  // The expected row keeps the first creation time: the 99 is ignored, while the update time of 50
  // is stored as given.
  changed.created_at = 10;
  EXPECT_EQ(run_to_end(repo_->get_plugin("p1")).value(), changed);
  // A missing plugin is a successful result holding nullopt, not an error; value() would throw if
  // the call had failed.
  EXPECT_EQ(run_to_end(repo_->get_plugin("none")).value(), std::nullopt);
}

TEST_F(ChannelRepository, PluginStatusUpdateWritesOnlyTheGivenMembers) {
  ASSERT_TRUE(run_to_end(repo_->upsert_plugin(plugin("p", 10))));
  // Members left out stay empty and their columns keep their values. The update carries no time of
  // its own, yet updated_at moves past the stored 10, so the repository stamps it.
  ASSERT_TRUE(run_to_end(repo_->update_plugin_status("p", {.enabled = false})));
  auto row = run_to_end(repo_->get_plugin("p")).value().value();
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.status, "connected");
  EXPECT_EQ(row.last_connected, 7);
  EXPECT_GT(row.updated_at, 10);

  // Without names the members go by position: status, last connection, enabled.
  ASSERT_TRUE(run_to_end(repo_->update_plugin_status("p", {"error", 42, true})));
  row = run_to_end(repo_->get_plugin("p")).value().value();
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.last_connected, 42);
  EXPECT_TRUE(row.enabled);

  EXPECT_TRUE(run_to_end(repo_->update_plugin_status("missing", {})));  // nothing given: no statement
  // Once a member is given there is a row to write, and only then does an unknown id come out as
  // an error.
  expect_not_found(error_of(run_to_end(repo_->update_plugin_status("missing", {.status = "x"}))),
                   "Plugin 'missing' not found");
  ASSERT_TRUE(run_to_end(repo_->delete_plugin("p")));
  expect_not_found(error_of(run_to_end(repo_->delete_plugin("p"))), "Plugin 'p' not found");
}

// ---- platform cursors ----

TEST_F(ChannelRepository, APlatformCursorIsReplacedPerPluginAndAccount) {
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::nullopt);
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("weixin", "acc-a", "buf-1", 10)));
  // The same account under a second plugin, stored between the two writes for "weixin", would lose
  // its "x" if cursors were keyed by account alone.
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("other", "acc-a", "x", 10)));
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("weixin", "acc-a", "buf-2", 20)));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::optional<std::string>("buf-2"));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("other", "acc-a")), std::optional<std::string>("x"));
  // Another account of the plugin (a login as someone else) has none of
  // its own, and its position never replaces the first one's.
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-b")), std::nullopt);
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("weixin", "acc-b", "b-1", 30)));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-b")), std::optional<std::string>("b-1"));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::optional<std::string>("buf-2"));
  // Three writes for "weixin" leave two rows: the second write for "acc-a" replaced the first in
  // place instead of adding to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_platform_cursors WHERE plugin_id = 'weixin'"), 2);
}

// A position kept before accounts were recorded is the first asking
// account's: read, then replaced by its first write; another account then
// finds nothing.
TEST_F(ChannelRepository, APositionKeptBeforeAccountsGoesToTheFirstAccountThatKeepsOne) {
  exec(
      "INSERT INTO channel_platform_cursors (plugin_id, account, cursor, updated_at) "
      "VALUES ('weixin', '', 'old', 1)");
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::optional<std::string>("old"));
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("weixin", "acc-a", "new", 2)));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::optional<std::string>("new"));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-b")), std::nullopt);
  // Looks in the table itself, since the reads above could not tell a replaced row from one that
  // is merely passed over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_platform_cursors WHERE account = ''"), 0);
}

// A position kept as a BLOB (not the text it should be) cannot be read; set
// aside, it is out of the account's way and kept under the other id, and
// the plugin's other accounts keep theirs.
TEST_F(ChannelRepository, AnUnreadablePlatformCursorIsSetAside) {
  // Written with SQL because set_platform_cursor is only handed text here. SQLite keeps a BLOB as
  // a BLOB even in a text column, so the read meets the wrong type.
  exec(
      "INSERT INTO channel_platform_cursors (plugin_id, account, cursor, updated_at) "
      "VALUES ('weixin', 'acc-a', X'00FF', 1), ('weixin', 'acc-b', 'b-1', 1)");
  // An unreadable cursor is an error, not nullopt, so a caller can tell it from a cursor that was
  // never kept.
  EXPECT_FALSE(run_to_end(repo_->get_platform_cursor("weixin", "acc-a")).has_value());
  ASSERT_TRUE(run_to_end(repo_->set_aside_platform_cursor("weixin", "acc-a", "weixin.unreadable.5")));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::nullopt);
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-b")), std::optional<std::string>("b-1"));
  // Counts the moved row by its key without reading its cursor, the very value that cannot be read
  // as text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_platform_cursors WHERE plugin_id = 'weixin.unreadable.5' "
                  "AND account = 'acc-a'"),
            1);
  // Nothing to move: nothing happens.
  ASSERT_TRUE(run_to_end(repo_->set_aside_platform_cursor("weixin", "acc-a", "weixin.unreadable.6")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_platform_cursors WHERE plugin_id = 'weixin.unreadable.6'"),
            0);
  // With the old row moved away, its key is free and the account can keep a position again.
  ASSERT_TRUE(run_to_end(repo_->set_platform_cursor("weixin", "acc-a", "buf-1", 10)));
  EXPECT_EQ(value_of(repo_->get_platform_cursor("weixin", "acc-a")), std::optional<std::string>("buf-1"));
}

// ---- users and sessions ----

TEST_F(ChannelRepository, UserOfAPlatformIsAuthorisedOnce) {
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u1", "p1", 10))));
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u2", "p2", 20))));
  // Each row breaks one rule: "u3" repeats the platform user "p1", and "u1" repeats the id with a
  // new platform user. Both are conflicts, and the text is built from the refused row, so it names
  // "p1" and then "p9".
  for (const auto& again : {user("u3", "p1", 30), user("u1", "p9", 30)}) {
    SCOPED_TRACE(again.id);
    auto error = error_of(run_to_end(repo_->create_user(again)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_conflict());
    EXPECT_EQ(error->text(), "User '" + again.platform_user_id + "' on platform 'telegram' already exists");
  }
  // The whole row is compared, which also shows that neither refused call changed the stored "u1".
  EXPECT_EQ(run_to_end(repo_->get_user_by_platform("p1", "telegram")).value(), user("u1", "p1", 10));
  EXPECT_EQ(run_to_end(repo_->get_user_by_platform("p1", "lark")).value(), std::nullopt);
  EXPECT_EQ(run_to_end(repo_->get_user("u2")).value(), user("u2", "p2", 20));
  // "p2" is a platform user, not a user id, and the two look-ups do not stand in for each other.
  EXPECT_EQ(run_to_end(repo_->get_user("p2")).value(), std::nullopt);
  const auto all = value_of(repo_->get_all_users());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "u2");  // the most recently authorised first

  ASSERT_TRUE(run_to_end(repo_->update_user_last_active("u1", 77)));
  EXPECT_EQ(run_to_end(repo_->get_user_by_platform("p1", "telegram")).value()->last_active, 77);
  expect_not_found(error_of(run_to_end(repo_->update_user_last_active("none", 1))), "User 'none' not found");
  expect_not_found(error_of(run_to_end(repo_->delete_user("none"))), "User 'none' not found");
}

TEST(ChannelUniqueViolation, OnlySqliteUniqueFailuresCount) {
  struct Case {
    DbError error;
    bool unique;
  };
  // SQLite's extended code holds the primary code in its low byte: 2067 is 8 * 256 + 19 and 1555
  // is 6 * 256 + 19. All four SQL errors share the primary 19, so only the extended code separates
  // a repeated unique value or primary key from a foreign key or CHECK failure. The last two cases
  // carry the right words but no SQLite codes, so the message alone must not count.
  const Case cases[] = {
      {SqlError{19, 2067, "UNIQUE constraint failed: assistant_users.platform_user_id"}, true},
      {SqlError{19, 1555, "UNIQUE constraint failed: assistant_users.id"}, true},
      {SqlError{19, 787, "FOREIGN KEY constraint failed"}, false},
      {SqlError{19, 275, "CHECK constraint failed: status"}, false},
      {DbError::query("UNIQUE constraint failed (reported by no database)"), false},
      {DbError::conflict("UNIQUE constraint failed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unique_violation(c.error), c.unique) << c.error.to_string();
}

TEST_F(ChannelRepository, SessionOfAChatIsCreatedOnceThenTouched) {
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u1", "p1", 10))));
  // The first two arguments say what to look for; the row is what gets stored if nothing is found.
  // A new session comes back just as given, its last activity not touched.
  const auto created = run_to_end(repo_->get_or_create_session("u1", "chat", session("s1", "u1", "chat", 5)));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created.value(), session("s1", "u1", "chat", 5));

  // The offered "s2" is dropped in favour of the stored "s1", of which only the last activity
  // moves.
  const auto found = run_to_end(repo_->get_or_create_session("u1", "chat", session("s2", "u1", "chat", 6)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "s1");
  EXPECT_EQ(found->created_at, 5);
  EXPECT_GT(found->last_activity, 5);
  // The row handed back equals the stored one, so the touched time returned is the time that was
  // written.
  EXPECT_EQ(run_to_end(repo_->get_session("s1")).value(), found.value());
  EXPECT_EQ(run_to_end(repo_->get_session("s2")).value(), std::nullopt);

  // A session without a chat never matches; a session of an unknown user is refused.
  ASSERT_TRUE(run_to_end(repo_->get_or_create_session("u1", "other", session("s3", "u1", std::nullopt, 7))));
  // "s3" was stored without a chat although "other" was asked for, so this call finds no match and
  // stores "s4". The count at the end proves it.
  ASSERT_TRUE(run_to_end(repo_->get_or_create_session("u1", "other", session("s4", "u1", "other", 8))));
  auto refused = run_to_end(repo_->get_or_create_session("ghost", "c", session("s5", "ghost", "c", 9)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_query());
  // "s1", "s3" and "s4" are stored; "s2" was not needed and "s5" was refused.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), 3);
}

// A message's sender and chat found in one call: the user's record by
// platform and platform user, and their chat's session touched; nothing is
// made for what is missing.
TEST_F(ChannelRepository, APlatformUsersChatIsFoundAndTouchedInOneCall) {
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u1", "p1", 10))));
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u2", "p2", 20))));
  ASSERT_TRUE(run_to_end(repo_->get_or_create_session("u1", "chat", session("s1", "u1", "chat", 5))));
  const auto chat_of = [&](std::string platform_user, std::string platform, std::string chat) {
    return run_to_end(
        repo_->touch_chat_of_platform_user(std::move(platform_user), std::move(platform), std::move(chat)));
  };
  const auto found = chat_of("p1", "telegram", "chat");
  ASSERT_TRUE(found) << found.error().to_string();
  // Equality with the row as created shows that the look-up touches the session only: the user
  // still has no last activity.
  EXPECT_EQ(found->user, user("u1", "p1", 10));
  ASSERT_TRUE(found->session);
  EXPECT_EQ(found->session->id, "s1");
  EXPECT_GT(found->session->last_activity, 5);
  EXPECT_EQ(run_to_end(repo_->get_session("s1")).value(), found->session);

  struct Case {
    const char* what;
    std::string platform_user, platform, chat;
    bool user;
  };
  // The flag says whether the user is expected; a session is expected in no case. The second case
  // asks for a chat id that exists, but under "u1", so a chat id matches only together with its
  // user. An unknown sender is a success with both parts empty.
  const Case cases[] = {
      {"a user's chat without a session", "p1", "telegram", "other", true},
      {"another user's chat of the same id", "p2", "telegram", "chat", true},
      {"the platform user on another platform", "p1", "lark", "chat", false},
      {"nobody authorised", "p9", "telegram", "chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto none = chat_of(c.platform_user, c.platform, c.chat);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(none->user.has_value(), c.user);
    EXPECT_EQ(none->session, std::nullopt);
  }
  // Still only "s1": unlike get_or_create_session, this look-up stores nothing for the chat
  // "other".
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), 1);
}

// The session look-ups of fifty messages that come together (two per chat,
// from 25 chats) share one commit; both messages of a chat get one session.
TEST_F(ChannelRepository, SessionLookUpsThatComeTogetherShareOneCommit) {
  constexpr int kChats = 25;
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u1", "p1", 10))));
  testing::Callers callers;
  testing::HeldGroup held;
  // Occupies the group before any look-up starts, so the look-ups pile up behind it. Without
  // waiting for holding, early ones could be committed on their own.
  auto first = callers.start(held.run(*db_));
  ASSERT_TRUE(testing::eventually([&] { return held.holding.load(); }));
  std::vector<std::future<std::expected<AssistantSessionRow, DbError>>> calls;
  // Chat numbers repeat after 25, so calls 0 and 25 both ask for "chat-0" while offering "s0" and
  // "s25".
  for (int i = 0; i < 2 * kChats; ++i) {
    const std::string chat = "chat-" + std::to_string(i % kChats);
    calls.push_back(callers.start(
        repo_->get_or_create_session("u1", chat, session("s" + std::to_string(i), "u1", chat, i))));
  }
  // The fifty calls and the held one make 51. Letting go sooner could leave a late call to a
  // second commit.
  ASSERT_TRUE(testing::eventually([&] { return db_->grouped_pending() == calls.size() + 1; }));
  // Read while the group is still held, so the difference below covers whatever is committed after
  // the release.
  const auto commits = detail::pool_of(*db_).handoff->commits();
  held.let_go();
  ASSERT_TRUE(first.get());
  for (int i = 0; i < 2 * kChats; ++i) {
    auto row = calls[i].get();
    ASSERT_TRUE(row) << row.error().to_string();
    // Call 25 gets "s0", not its own "s25": it sees the row call 0 stored although both are part
    // of the same commit.
    EXPECT_EQ(row->id, "s" + std::to_string(i % kChats));  // the first of the chat's two
  }
  EXPECT_EQ(detail::pool_of(*db_).handoff->commits() - commits, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), kChats);
}

TEST_F(ChannelRepository, SessionUpdatesAndDeletions) {
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u1", "p1", 10))));
  ASSERT_TRUE(run_to_end(repo_->create_user(user("u2", "p2", 10))));
  // The activity times 1, 3 and 2 give an order that matches neither the ids nor the insertion.
  // "a" and "c" share a chat id under different users.
  for (const auto& s :
       {session("a", "u1", "c1", 1), session("b", "u1", "c2", 3), session("c", "u2", "c1", 2)})
    ASSERT_TRUE(run_to_end(repo_->get_or_create_session(s.user_id, *s.chat_id, s)));
  std::vector<std::string> order;
  for (const auto& s : value_of(repo_->get_all_sessions())) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));  // the most recently active first

  // This call stores the time it is given, whereas changing the agent type below stamps its own,
  // hence a value above 50.
  ASSERT_TRUE(run_to_end(repo_->update_session_activity("a", 50)));
  EXPECT_EQ(run_to_end(repo_->get_session("a")).value()->last_activity, 50);
  ASSERT_TRUE(run_to_end(repo_->update_session_agent_type("a", "codex")));
  auto a = run_to_end(repo_->get_session("a")).value().value();
  EXPECT_EQ(a.agent_type, "codex");
  EXPECT_GT(a.last_activity, 50);
  // The conversation must exist.
  EXPECT_TRUE(run_to_end(repo_->update_session_conversation("a", "no-such-conversation")).error().is_query());
  // Neither the session "z" nor the conversation "c" exists, and the missing session is what gets
  // reported, not the query error seen just above.
  for (auto error : {error_of(run_to_end(repo_->update_session_activity("z", 1))),
                     error_of(run_to_end(repo_->update_session_conversation("z", "c"))),
                     error_of(run_to_end(repo_->update_session_agent_type("z", "t")))})
    expect_not_found(error, "Session 'z' not found");

  ASSERT_TRUE(run_to_end(repo_->delete_session_by_user_chat("u1", "c9")));  // nothing matches: fine
  ASSERT_TRUE(run_to_end(repo_->delete_session_by_user_chat("u1", "c2")));
  EXPECT_EQ(run_to_end(repo_->get_session("b")).value(), std::nullopt);
  ASSERT_TRUE(run_to_end(repo_->delete_user("u2")));  // takes its sessions along
  EXPECT_EQ(run_to_end(repo_->get_session("c")).value(), std::nullopt);
  ASSERT_TRUE(run_to_end(repo_->delete_sessions_by_user("u1")));
  // The first call removed "a", the last session left. Repeating it with nothing to delete still
  // succeeds, unlike deleting an unknown user or plugin.
  ASSERT_TRUE(run_to_end(repo_->delete_sessions_by_user("u1")));
  EXPECT_EQ(count("SELECT count(*) FROM assistant_sessions"), 0);
}

// ---- pairing codes ----

TEST_F(ChannelRepository, ExpirySweepExpiresOnlyPendingCodesDueByThen) {
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("due", 0))));      // expires at 100
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("early", -50))));  // expires at 50
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("later", 1))));    // expires at 101
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("ok", 0, "approved"))));
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("no", 0, "rejected"))));

  // Until a sweep runs, a pending code past its time still reads as pending.
  std::vector<std::string> pending;
  for (const auto& p : value_of(repo_->get_pending_pairings())) pending.push_back(p.code);
  // Newest request first: 1, 0, -50. The approved and rejected codes are not listed.
  EXPECT_EQ(pending, (std::vector<std::string>{"later", "due", "early"}));

  // The bound is inclusive: "due" at exactly 100 expires along with "early" at 50, while "later"
  // at 101 stays. "ok" and "no" also end at 100 but are no longer pending, so they are not
  // counted. The second sweep finds nothing, as expired codes are not pending either.
  EXPECT_EQ(run_to_end(repo_->cleanup_expired_pairings(100)).value(), 2u);
  EXPECT_EQ(run_to_end(repo_->cleanup_expired_pairings(100)).value(), 0u);
  const std::pair<const char*, const char*> expected[] = {
      {"due", "expired"}, {"early", "expired"}, {"later", "pending"}, {"ok", "approved"}, {"no", "rejected"}};
  for (const auto& [code, status] : expected)
    EXPECT_EQ(run_to_end(repo_->get_pairing_by_code(code)).value()->status, status) << code;
}

TEST_F(ChannelRepository, PairingsExpiredBeforeTheCutoffAreDeletedWhateverTheirStatus) {
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("old-ok", 0, "approved"))));     // expires at 100
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("old-pending", 0))));            // expires at 100
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("young-no", 50, "rejected"))));  // expires at 150
  // This cutoff is inclusive too: both codes ending at exactly 100 are deleted, one approved and
  // one never swept, and the one ending at 150 remains.
  EXPECT_EQ(run_to_end(repo_->delete_pairings_expired_before(100)).value(), 2u);
  EXPECT_EQ(run_to_end(repo_->delete_pairings_expired_before(100)).value(), 0u);
  EXPECT_EQ(run_to_end(repo_->get_pairing_by_code("old-ok")).value(), std::nullopt);
  EXPECT_EQ(run_to_end(repo_->get_pairing_by_code("old-pending")).value(), std::nullopt);
  EXPECT_EQ(run_to_end(repo_->get_pairing_by_code("young-no")).value()->status, "rejected");
  // A deleted code can be issued again.
  EXPECT_TRUE(run_to_end(repo_->create_pairing(pairing("old-ok", 200))));
}

TEST_F(ChannelRepository, PairingCodesAreUniqueAndTakeOnlyKnownStatuses) {
  ASSERT_TRUE(run_to_end(repo_->create_pairing(pairing("A1", 0))));
  // The request time differs, so it is the code alone that makes the conflict.
  auto again = error_of(run_to_end(repo_->create_pairing(pairing("A1", 5))));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_conflict());
  EXPECT_EQ(again->text(), "Pairing code 'A1' already exists");

  ASSERT_TRUE(run_to_end(repo_->update_pairing_status("A1", "approved")));
  ASSERT_TRUE(run_to_end(repo_->update_pairing_status("A1", "pending")));  // any order of statuses
  // An unknown status is refused as a query error, not as a conflict or a missing code.
  EXPECT_TRUE(run_to_end(repo_->update_pairing_status("A1", "used")).error().is_query());
  // Equal to the row as first created: the status is back to "pending", the refused "used" left no
  // trace, and no status change moved the request or expiry time.
  EXPECT_EQ(run_to_end(repo_->get_pairing_by_code("A1")).value(), pairing("A1", 0));
  expect_not_found(error_of(run_to_end(repo_->update_pairing_status("B2", "approved"))),
                   "Pairing code 'B2' not found");
}

}  // namespace
}  // namespace mirbex::db
