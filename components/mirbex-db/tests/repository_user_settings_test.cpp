// The user and system settings repositories on real database files, started
// as the server starts them (migrated and seeded).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/repository/sqlite_settings.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/db/startup.hpp"
#include "repository/outcome.hpp"
#include "repository_fixture.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::run_to_end;
using testing::error_of;
using testing::TempDir;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Built once as a std::string so it can be compared with row ids and bound as a statement
// parameter.
const std::string kSystemId(kSystemUserId);

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// database file, and rows written by one test can't reach another.
class Repositories : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests dereference
  // the optionals without checking them.
  void SetUp() override {
    auto db = init_database_staged(dir_.path / "mirbex-backend.db");
    ASSERT_TRUE(db) << db.error().to_string();
    // The database has to be in place first, because both repositories are built from it.
    db_.emplace(std::move(*db));
    users_.emplace(*db_);
    settings_.emplace(*db_);
  }

  // The fixed order lets two snapshots be compared with ==. A failed read yields an empty list,
  // but it has already marked the test as failed, so two failed reads can't pass as equal.
  std::vector<User> all_users() const {
    auto rows = db_->fetch_all("SELECT * FROM users ORDER BY id", &User::from_row);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows.value_or(std::vector<User>{});
  }

  // A COUNT is never negative, so the fallback of -1 can't be mistaken for an expected result.
  std::int64_t count(const char* sql) const { return db_->query_scalar<std::int64_t>(sql)->value_or(-1); }

  // Declared first and so destroyed last: the repositories and the database are gone before the
  // directory object that holds their file.
  TempDir dir_;
  std::optional<Database> db_;
  std::optional<SqliteUserRepository> users_;
  std::optional<SqliteSettingsRepository> settings_;
};

// ---- users ----

TEST_F(Repositories, FreshDatabaseHasOnlyTheSystemUserWithoutLogin) {
  // The two answers differ on purpose: count_users counts the seeded row, while has_users ignores
  // it because its password hash is empty.
  EXPECT_EQ(run_to_end(users_->has_users()).value(), false);
  EXPECT_EQ(run_to_end(users_->count_users()).value(), 1);

  auto system = run_to_end(users_->get_system_user()).value();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->id, kSystemId);
  EXPECT_EQ(system->username, "admin");
  EXPECT_EQ(system->password_hash, "");
  EXPECT_EQ(run_to_end(users_->get_primary_webui_user()).value(), system);
  EXPECT_EQ(run_to_end(users_->list_users()).value(), std::vector<User>{*system});
}

TEST_F(Repositories, CreatedUserIsWhatTheRowHolds) {
  auto created = run_to_end(users_->create_user("alice", "hash-a"));
  ASSERT_TRUE(created) << created.error().to_string();
  // "user_" and a lowercase hyphenated UUID version 7.
  ASSERT_EQ(created->id.size(), 5u + 36u);
  EXPECT_EQ(created->id.substr(0, 5), "user_");
  // The third group of a UUID starts at index 14 (8 digits, a hyphen, 4 digits, a hyphen) and its
  // first digit is the version. With the 5 characters of "user_" before it, that is index 19 of
  // the id.
  EXPECT_EQ(created->id[5 + 14], '7');
  EXPECT_EQ(created->id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(created->username, "alice");
  EXPECT_EQ(created->password_hash, "hash-a");
  EXPECT_GT(created->created_at, 0);
  EXPECT_EQ(created->updated_at, created->created_at);
  EXPECT_FALSE(created->email || created->avatar_path || created->jwt_secret || created->last_login);

  // Comparing whole users shows any field that create_user reports differently from what it
  // stored.
  EXPECT_EQ(run_to_end(users_->find_by_id(created->id)).value(), created.value());
  EXPECT_EQ(run_to_end(users_->find_by_username("alice")).value(), created.value());
  EXPECT_EQ(run_to_end(users_->count_users()).value(), 2);
  EXPECT_EQ(run_to_end(users_->list_users()).value().size(), 2u);
  // The system user still has no password hash here, so alice alone turns the answer to true.
  EXPECT_TRUE(run_to_end(users_->has_users()).value());
}

TEST_F(Repositories, UsernameMatchingIsExact) {
  // A name that isn't there is a successful result holding nullopt, not an error; value() would
  // throw on an error.
  EXPECT_EQ(run_to_end(users_->find_by_username("Admin")).value(), std::nullopt);
  EXPECT_TRUE(run_to_end(users_->find_by_username("admin")).value());
  // "Admin" is another name, so it can be created beside "admin".
  EXPECT_TRUE(run_to_end(users_->create_user("Admin", "h")));
}

TEST_F(Repositories, TakenUsernameIsAConflictAndWritesNothing) {
  ASSERT_TRUE(run_to_end(users_->create_user("bob", "hash-b")));
  auto bob = run_to_end(users_->find_by_username("bob")).value().value();
  // Taken after bob is created, so the comparison at the end covers both the system row and his.
  const auto before = all_users();

  struct Case {
    const char* name;
    // The call is wrapped in a function so that it runs inside the loop, under the trace that
    // names its case.
    std::function<std::optional<DbError>()> error;
    const char* text;
  };
  const Case cases[] = {
      {"create_user takes the system user's name",
       [&] { return error_of(run_to_end(users_->create_user("admin", "h"))); },
       "Duplicate record: Username 'admin' already exists"},
      {"set_system_user_credentials takes another user's name",
       [&] { return error_of(run_to_end(users_->set_system_user_credentials("bob", "new-hash"))); },
       "Duplicate record: Username 'bob' already exists"},
      {"update_username takes another user's name",
       [&] { return error_of(run_to_end(users_->update_username(bob.id, "admin"))); },
       "Duplicate record: Username 'admin' already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_conflict());
    EXPECT_EQ(error->to_string(), c.text);
  }
  // Whole rows are compared, so this also catches a refused call that still changed a hash or a
  // timestamp, such as "new-hash" landing on the system user.
  EXPECT_EQ(all_users(), before);
}

TEST_F(Repositories, SystemUserCredentialsEnableTheLoginAndAnEmptyHashDisablesIt) {
  ASSERT_TRUE(run_to_end(users_->set_system_user_credentials("root", "hash-r")));
  EXPECT_TRUE(run_to_end(users_->has_users()).value());
  auto system = run_to_end(users_->get_system_user()).value().value();
  EXPECT_EQ(system.username, "root");
  EXPECT_EQ(system.password_hash, "hash-r");
  // The system user stays the primary web user under any name.
  EXPECT_EQ(run_to_end(users_->get_primary_webui_user()).value(), system);

  // Emptying the hash switches the login off but keeps the row, so the count below stays at 1.
  ASSERT_TRUE(run_to_end(users_->update_password(kSystemId, "")));
  EXPECT_FALSE(run_to_end(users_->has_users()).value());
  EXPECT_EQ(run_to_end(users_->count_users()).value(), 1);
}

TEST_F(Repositories, WithoutTheSystemUserThePrimaryWebUserIsTheExactAdmin) {
  ASSERT_TRUE(db_->execute("DELETE FROM users WHERE id = ?", kSystemId));

  // Setting credentials changes an existing row and doesn't bring a deleted system user back.
  auto set = run_to_end(users_->set_system_user_credentials("root", "h"));
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is_not_found());
  EXPECT_EQ(set.error().to_string(), "Record not found: system_default_user not found");

  EXPECT_EQ(run_to_end(users_->get_system_user()).value(), std::nullopt);
  EXPECT_EQ(run_to_end(users_->get_primary_webui_user()).value(), std::nullopt);
  // "Admin" goes in first and alone, so a fallback that ignored case would pick it up here.
  ASSERT_TRUE(run_to_end(users_->create_user("Admin", "h")));
  EXPECT_EQ(run_to_end(users_->get_primary_webui_user()).value(), std::nullopt);
  auto admin = run_to_end(users_->create_user("admin", "h"));
  ASSERT_TRUE(admin);
  EXPECT_EQ(run_to_end(users_->get_primary_webui_user()).value(), admin.value());
}

TEST_F(Repositories, UpdatesSetTheirColumnsAndUpdatedAt) {
  auto user = run_to_end(users_->create_user("carol", "hash-c")).value();
  // Set the stored instants to 0 so that every write visibly moves them.
  ASSERT_TRUE(db_->execute("UPDATE users SET created_at = 0, updated_at = 0 WHERE id = ?", user.id));
  // Reads the row again on each call, so the checks see what is stored and not what an update
  // returned.
  auto stored = [&] { return run_to_end(users_->find_by_id(user.id)).value().value(); };

  ASSERT_TRUE(run_to_end(users_->update_username(user.id, "carol")));  // its own name is no clash
  auto same_name = stored();
  EXPECT_EQ(same_name.username, "carol");
  EXPECT_GT(same_name.updated_at, 0);
  // Clears the one column that was allowed to move, so the rest can be compared as a whole user.
  same_name.updated_at = 0;
  User expected = user;
  expected.created_at = 0;
  expected.updated_at = 0;
  EXPECT_EQ(same_name, expected);  // nothing else moved

  ASSERT_TRUE(run_to_end(users_->update_username(user.id, "carla")));
  ASSERT_TRUE(run_to_end(users_->update_password(user.id, "hash-2")));
  ASSERT_TRUE(run_to_end(users_->update_jwt_secret(user.id, "secret-1")));
  // The three writes above have moved updated_at again. Back at 0, it can equal the new last_login
  // only if update_last_login writes both columns.
  ASSERT_TRUE(db_->execute("UPDATE users SET updated_at = 0 WHERE id = ?", user.id));
  ASSERT_TRUE(run_to_end(users_->update_last_login(user.id)));
  auto after = stored();
  EXPECT_EQ(after.username, "carla");
  EXPECT_EQ(after.password_hash, "hash-2");
  EXPECT_EQ(after.jwt_secret, "secret-1");
  ASSERT_TRUE(after.last_login);
  EXPECT_GT(*after.last_login, 0);
  EXPECT_EQ(*after.last_login, after.updated_at);  // one instant for both
  EXPECT_EQ(after.created_at, 0);
}

TEST_F(Repositories, UpdatesOfAnUnknownIdAreNotFoundAndWriteNothing) {
  const auto before = all_users();
  const std::string id = "user_missing";
  const std::function<std::optional<DbError>()> updates[] = {
      [&] { return error_of(run_to_end(users_->update_password(id, "h"))); },
      [&] { return error_of(run_to_end(users_->update_username(id, "dave"))); },
      [&] { return error_of(run_to_end(users_->update_last_login(id))); },
      [&] { return error_of(run_to_end(users_->update_jwt_secret(id, "s"))); },
  };
  for (std::size_t i = 0; i < std::size(updates); ++i) {
    SCOPED_TRACE(i);
    auto error = updates[i]();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_not_found());
    EXPECT_EQ(error->to_string(), "Record not found: User 'user_missing' not found");
  }
  EXPECT_EQ(all_users(), before);
}

TEST_F(Repositories, UndecodableRowIsAQueryError) {
  // SQLite can keep text that doesn't look like a number in an integer column, so the write
  // succeeds and the failure appears when the row is decoded.
  ASSERT_TRUE(db_->execute("UPDATE users SET created_at = 'yesterday' WHERE id = ?", kSystemId));
  auto r = run_to_end(users_->get_system_user());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_query());
  EXPECT_NE(r.error().to_string().find("created_at"), std::string::npos) << r.error().to_string();
}

TEST(RepositoryOutcome, OnlyAUniqueViolationBecomesAConflict) {
  auto text = [] { return std::string("Username 'x' already exists"); };
  // SQLite's extended codes carry the primary code in their low byte: 2067 is 8 * 256 + 19, and
  // 1555 and 1299 share that 19. The primary code therefore can't tell the cases apart, nor can
  // the message, since 1555 also says "UNIQUE constraint failed".
  EXPECT_TRUE(repository::conflict_on_unique(DbError(SqlError{19, 2067, "UNIQUE constraint failed"}), text)
                  .is_conflict());
  // A primary key's own violation, another constraint or an error without a code stay Query.
  for (const DbError& e : {DbError(SqlError{19, 1555, "UNIQUE constraint failed: users.id"}),
                           DbError(SqlError{19, 1299, "NOT NULL constraint failed"}),
                           DbError::query("pool timed out while waiting for an open connection")}) {
    EXPECT_TRUE(repository::conflict_on_unique(e, text).is_query()) << e.to_string();
  }
}

// ---- system settings ----

TEST_F(Repositories, SettingsRowIsAbsentUntilTheFirstUpsertThenReplacedWhole) {
  EXPECT_EQ(run_to_end(settings_->get_settings()).value(), std::nullopt);

  // The switches go by position: notification, cron notification, command queue, save upload to
  // workspace.
  auto first = run_to_end(settings_->upsert_settings("de-DE", true, true, false, true));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(first->language, "de-DE");
  EXPECT_TRUE(first->notification_enabled && first->cron_notification_enabled);
  EXPECT_FALSE(first->command_queue_enabled);
  EXPECT_TRUE(first->save_upload_to_workspace);
  EXPECT_GT(first->updated_at, 0);
  EXPECT_EQ(run_to_end(settings_->get_settings()).value(), first.value());

  // With the stored instant at 0, the later check proves the second upsert wrote a new one, even
  // if both run within the same clock tick.
  ASSERT_TRUE(db_->execute("UPDATE system_settings SET updated_at = 0"));
  // Every switch is the opposite of the first call's, so a column left out of the replacement
  // would show.
  auto second = run_to_end(settings_->upsert_settings("fr-FR", false, false, true, false));
  ASSERT_TRUE(second);
  const SystemSettingsRow expected{1, "fr-FR", false, false, true, false, second->updated_at};
  EXPECT_EQ(second.value(), expected);
  EXPECT_GT(second->updated_at, 0);
  EXPECT_EQ(run_to_end(settings_->get_settings()).value(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_settings"), 1);
}

TEST_F(Repositories, SettingsSwitchesOffAreStoredAsZeroDespiteColumnDefaults) {
  ASSERT_TRUE(run_to_end(settings_->upsert_settings("en-US", false, false, false, false)));
  // Counts in SQL instead of reading through the repository, so the stored integers themselves are
  // checked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_settings WHERE notification_enabled = 0 AND "
                  "cron_notification_enabled = 0 AND command_queue_enabled = 0 AND "
                  "save_upload_to_workspace = 0"),
            1);
}

// One field changed by each of five updates at once, from the defaults:
// every round ends with all five changed, none lost to another's write.
TEST_F(Repositories, SettingsUpdatesAtOnceKeepEachOthersFields) {
  const SystemSettingsRow defaults{1, "en-US", true, false, false, false, 0};
  std::vector<SettingsChange> changes(5);
  changes[0].language = "ja-JP";
  changes[1].notification_enabled = false;
  changes[2].cron_notification_enabled = true;
  changes[3].command_queue_enabled = true;
  changes[4].save_upload_to_workspace = true;
  // How the five updates interleave can vary from run to run, so one round alone might miss a lost
  // write.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Without a row, whichever update comes first has to start from the defaults and the others
    // have to build on its result.
    ASSERT_TRUE(db_->execute("DELETE FROM system_settings"));
    asio::io_context caller;
    // A plain int is enough, because the completion handlers run inside caller.run() on this
    // thread.
    int failed = 0;
    for (const auto& change : changes) {
      // This only queues the coroutine. Nothing runs before caller.run(), so all five updates are
      // under way together.
      asio::co_spawn(caller, settings_->update_settings(change, defaults),
                     [&failed](std::exception_ptr e, std::expected<SystemSettingsRow, DbError> row) {
                       // Both need checking: after an exception the row argument is a
                       // default-constructed expected, which counts as a success.
                       if (e || !row) ++failed;
                     });
    }
    caller.run();
    EXPECT_EQ(failed, 0);
    const SystemSettingsRow expected{1, "ja-JP", false, true, true, true, 0};
    auto stored = run_to_end(settings_->get_settings()).value();
    ASSERT_TRUE(stored.has_value());
    stored->updated_at = 0;
    EXPECT_EQ(*stored, expected);
  }
}

TEST_F(Repositories, SettingsUpdateStartsFromTheDefaultsAndKeepsWhatItLeavesOut) {
  const SystemSettingsRow defaults{1, "en-US", true, false, false, false, 0};
  SettingsChange nothing;
  // An empty change still writes a row: the defaults, with a current instant in place of their 0.
  auto first = run_to_end(settings_->update_settings(nothing, defaults));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->language, "en-US");
  EXPECT_GT(first->updated_at, 0);
  EXPECT_EQ(run_to_end(settings_->get_settings()).value(), first.value());

  // Differs from the defaults in everything but the command queue switch, so an update that
  // restarted from the defaults would show in the other four fields.
  ASSERT_TRUE(run_to_end(settings_->upsert_settings("de-DE", false, true, false, true)));
  SettingsChange queue;
  queue.command_queue_enabled = true;
  auto second = run_to_end(settings_->update_settings(queue, defaults));
  ASSERT_TRUE(second);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*second, (SystemSettingsRow{1, "de-DE", false, true, true, true, second->updated_at}));
}

// ---- the caller's executor while a write waits for the lock ----

using WriteResult = std::optional<std::expected<void, DbError>>;

// The result stays empty until the awaited write ends, so an empty optional means pending. Both
// pointers must outlive the coroutine; the test owns their targets and stays in caller.run() until
// it is done.
asio::awaitable<void> write_password(const SqliteUserRepository* users, WriteResult* result) {
  *result = co_await users->update_password(kSystemId, "hash-w");
}

// Runs on the caller's executor while the write is pending: waits until the
// write holds a pooled connection, notes that the write has not finished, then
// ends the other writer's transaction.
asio::awaitable<void> release_lock_once_waiting(Database db, Connection* locker, const WriteResult* write,
                                                bool* ran_while_pending) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Bounds the wait: if the write never takes a connection, the loop still ends and the flag stays
  // false instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (db.in_use() == 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(1ms);
    // Awaiting the timer hands the thread back to the executor between polls; a plain sleep would
    // keep the write's coroutine from starting.
    co_await timer.async_wait(asio::use_awaitable);
  }
  *ran_while_pending = db.in_use() == 1 && !write->has_value();
  // Runs after a timeout too, so the lock is let go either way. EXPECT is needed because a fatal
  // assertion contains a plain return, which a coroutine doesn't allow.
  EXPECT_TRUE(locker->execute_script("COMMIT"));
}

TEST_F(Repositories, CallerExecutorStaysFreeWhileAWriteWaitsForTheLock) {
  // A connection opened directly on the same file stays out of the pool's count, so in_use()
  // reports the pending write alone.
  ConnectOptions locker_options;
  locker_options.path = db_->path();
  auto locker = Connection::open(locker_options);
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->execute_script("BEGIN IMMEDIATE"));  // holds the write lock

  asio::io_context caller;  // single-threaded: run by this thread only
  WriteResult write;
  bool ran_while_pending = false;
  asio::co_spawn(caller, write_password(&*users_, &write), asio::detached);
  asio::co_spawn(caller, release_lock_once_waiting(*db_, &*locker, &write, &ran_while_pending),
                 asio::detached);
  // Returns once both coroutines have finished, so the locals they point to can be read from here
  // on.
  caller.run();

  // Had the write run on this thread, it would have blocked it on the busy
  // timeout and failed before the lock could be released.
  EXPECT_TRUE(ran_while_pending);
  // The outer optional says that the write finished, the inner expected whether it succeeded, so
  // they are checked in that order.
  ASSERT_TRUE(write.has_value());
  ASSERT_TRUE(*write) << write->error().to_string();
  EXPECT_EQ(run_to_end(users_->get_system_user()).value()->password_hash, "hash-w");
}

}  // namespace
}  // namespace mirbex::db
