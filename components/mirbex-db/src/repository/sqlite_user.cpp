/*
 * Runs the SQL for user accounts as coroutines: a method wraps its statements in a lambda over a
 * Connection, passes it to db_.run and co_returns the awaited result. Inside the lambdas, failures
 * travel as DbError values in std::expected and are passed on or reworded. Parameters are taken by
 * value while the lambdas capture by reference, which works because the coroutine frame holds them
 * until run has finished. Lookups report a missing row as an empty optional, while keyed updates
 * turn it into an error through require_changed.
 */
#include "mirbex/db/repository/sqlite_user.hpp"

#include <fmt/format.h>

#include <string_view>

#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/startup.hpp"
#include "repository/outcome.hpp"

namespace mirbex::db {
namespace {

using repository::conflict_on_unique;
using repository::require_changed;

constexpr std::string_view kSelectById = "SELECT * FROM users WHERE id = ?";
constexpr std::string_view kSelectByUsername = "SELECT * FROM users WHERE username = ?";

// Returns a closure, so the message is formatted only when it is called. The closure holds a
// reference, so the string must outlive it; callers pass a username that stays in the coroutine
// frame.
auto username_taken(const std::string& username) {
  return [&username] { return fmt::format("Username '{}' already exists", username); };
}

auto user_not_found(const std::string& id) {
  return [&id] { return fmt::format("User '{}' not found", id); };
}

std::expected<std::optional<User>, DbError> user_by_id(Connection& c, std::string_view id) {
  return c.fetch_optional(kSelectById, &User::from_row, id);
}

// A keyed update of one user's columns: NotFound naming the id when no row has it.
std::expected<void, DbError> update_user(Connection& c, std::string_view sql, const std::string& id,
                                         const auto&... values) {
  // The id is bound after the values, so the WHERE id must be the statement's last placeholder and
  // the values must follow the SET order. SQLite counts a matched row as changed even if its
  // values stay the same, so sending an old value again does not read as a missing user.
  return require_changed(c.execute(sql, values..., id), user_not_found(id));
}

}  // namespace

// The count covers just the rows that pass the password_hash filter, so this can be false while
// count_users is above zero.
DbAwaitable<bool> SqliteUserRepository::has_users() const {
  auto work = [](Connection& c) -> std::expected<bool, DbError> {
    auto count = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE password_hash != ''");
    if (!count) return std::unexpected(std::move(count.error()));
    // count is an optional inside an expected: a failed query has already returned above, and a
    // missing scalar reads as 0.
    return count->value_or(0) > 0;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<User>> SqliteUserRepository::get_system_user() const {
  auto work = [](Connection& c) { return user_by_id(c, kSystemUserId); };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<User>> SqliteUserRepository::get_primary_webui_user() const {
  // Two reads one after the other, without a transaction.
  auto work = [](Connection& c) -> std::expected<std::optional<User>, DbError> {
    auto system = user_by_id(c, kSystemUserId);
    // A failure and a found row both end the search here; the lookup by username runs only when
    // the id lookup succeeded without a row.
    if (!system || *system) return system;
    return c.fetch_optional(kSelectByUsername, &User::from_row, kSystemUsername);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteUserRepository::set_system_user_credentials(std::string username,
                                                                    std::string password_hash) const {
  // Read before run is awaited, so updated_at marks the time of the call and not of the write.
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute("UPDATE users SET username = ?, password_hash = ?, updated_at = ? WHERE id = ?",
                             username, password_hash, now, kSystemUserId);
    if (!changed)
      return std::unexpected(conflict_on_unique(std::move(changed.error()), username_taken(username)));
    // Reached only when the statement itself succeeded, so zero changes means that no row has
    // kSystemUserId; the row is not created here.
    return require_changed(changed, [] { return std::string("system_default_user not found"); });
  };
  co_return co_await db_.run(work);
}

DbAwaitable<User> SqliteUserRepository::create_user(std::string username, std::string password_hash) const {
  // The record is filled in before the insert, so the id and timestamps handed back are the ones
  // written. It is not read back: fields outside the INSERT keep the defaults of User.
  User user;
  user.id = common::generate_prefixed_id("user");
  user.username = std::move(username);
  user.password_hash = std::move(password_hash);
  user.created_at = user.updated_at = common::now_ms();
  auto work = [&user](Connection& c) -> std::expected<User, DbError> {
    auto inserted = c.execute(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        user.id, user.username, user.password_hash, user.created_at, user.updated_at);
    if (!inserted)
      return std::unexpected(conflict_on_unique(std::move(inserted.error()), username_taken(user.username)));
    return user;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<User>> SqliteUserRepository::find_by_username(std::string username) const {
  auto work = [&username](Connection& c) {
    return c.fetch_optional(kSelectByUsername, &User::from_row, username);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<std::optional<User>> SqliteUserRepository::find_by_id(std::string id) const {
  auto work = [&id](Connection& c) { return user_by_id(c, id); };
  co_return co_await db_.run(work);
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
DbAwaitable<std::vector<User>> SqliteUserRepository::list_users() const {
  auto work = [](Connection& c) { return c.fetch_all("SELECT * FROM users", &User::from_row); };
  co_return co_await db_.run(work);
}

DbAwaitable<std::int64_t> SqliteUserRepository::count_users() const {
  auto work = [](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto count = c.query_scalar<std::int64_t>("SELECT COUNT(*) FROM users");
    if (!count) return std::unexpected(std::move(count.error()));
    return count->value_or(0);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteUserRepository::update_password(std::string id, std::string password_hash) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // The id comes before the values in this call although update_user binds it last; the bound
    // order is password_hash, now, id.
    return update_user(c, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", id,
                       password_hash, now);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteUserRepository::update_username(std::string id, std::string username) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) -> std::expected<void, DbError> {
    auto updated =
        update_user(c, "UPDATE users SET username = ?, updated_at = ? WHERE id = ?", id, username, now);
    // An update that matched no row also arrives here as an error, so conflict_on_unique receives
    // that case as well as a duplicate username.
    if (!updated)
      return std::unexpected(conflict_on_unique(std::move(updated.error()), username_taken(username)));
    return updated;
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteUserRepository::update_last_login(std::string id) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    // now is passed twice so that last_login and updated_at get the same value; recording a login
    // therefore also moves updated_at.
    return update_user(c, "UPDATE users SET last_login = ?, updated_at = ? WHERE id = ?", id, now, now);
  };
  co_return co_await db_.run(work);
}

DbAwaitable<void> SqliteUserRepository::update_jwt_secret(std::string id, std::string jwt_secret) const {
  const std::int64_t now = common::now_ms();
  auto work = [&](Connection& c) {
    return update_user(c, "UPDATE users SET jwt_secret = ?, updated_at = ? WHERE id = ?", id, jwt_secret,
                       now);
  };
  co_return co_await db_.run(work);
}

}  // namespace mirbex::db
