/*
 * Keeps users found by id in memory in front of another repository, inner_, so that a repeated
 * lookup needs no database call. The other reads go straight through. A method that changes an
 * existing user calls forget() before and after the inner call, and find_by_id keeps its result
 * only if no such change was counted meanwhile. The map and the counter writes_ share one mutex,
 * which is not held across a co_await.
 */
#include "mirbex/auth/known_users.hpp"

#include "mirbex/db/startup.hpp"

namespace mirbex::auth {

void KnownUsers::forget(const std::string& id) const {
  std::lock_guard lock(mutex_);
  ++writes_;
  users_.erase(id);
}

std::uint64_t KnownUsers::writes_so_far() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void KnownUsers::remember(const db::User& user, std::uint64_t writes_seen) const {
  std::lock_guard lock(mutex_);
  // The row was read without the lock, so it may predate a write. If find_by_id noted 4 and a
  // forget() has since made writes_ 5, the row is dropped instead of bringing old data back into
  // the map.
  if (writes_ != writes_seen) return;
  // A full map is emptied rather than trimmed, which keeps it within kMaxUsers. Replacing an id
  // already present clears nothing.
  if (users_.size() >= kMaxUsers && !users_.contains(user.id)) users_.clear();
  users_.insert_or_assign(user.id, user);
}

std::size_t KnownUsers::remembered() const {
  std::lock_guard lock(mutex_);
  return users_.size();
}

db::DbAwaitable<std::optional<db::User>> KnownUsers::find_by_id(std::string id) const {
  std::uint64_t seen = 0;
  std::expected<std::optional<db::User>, db::DbError> found;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = users_.find(id); it != users_.end()) {
      found = std::optional<db::User>(it->second);
      known = true;
    }
    // Taken under the same lock as the failed lookup and before the read starts, so any later
    // forget() shows as a difference.
    seen = writes_;
  }
  // A known user costs no database job: the caller goes on on its own thread.
  if (known) co_return found;
  found = co_await inner_->find_by_id(id);
  // Errors and absent ids are not kept, which is why create_user needs no forget().
  if (found && *found) remember(**found, seen);
  co_return found;
}

db::DbAwaitable<bool> KnownUsers::has_users() const { co_return co_await inner_->has_users(); }

db::DbAwaitable<std::optional<db::User>> KnownUsers::get_system_user() const {
  co_return co_await inner_->get_system_user();
}

db::DbAwaitable<std::optional<db::User>> KnownUsers::get_primary_webui_user() const {
  co_return co_await inner_->get_primary_webui_user();
}

db::DbAwaitable<void> KnownUsers::set_system_user_credentials(std::string username,
                                                              std::string password_hash) const {
  const std::string id(db::kSystemUserId);
  forget(id);
  auto done = co_await inner_->set_system_user_credentials(std::move(username), std::move(password_hash));
  // Runs whether the write succeeded or returned an error: it drops a row that a concurrent lookup
  // stored during the write, and makes lookups still under way fail the counter check.
  forget(id);
  co_return done;
}

db::DbAwaitable<db::User> KnownUsers::create_user(std::string username, std::string password_hash) const {
  co_return co_await inner_->create_user(std::move(username), std::move(password_hash));
}

db::DbAwaitable<std::optional<db::User>> KnownUsers::find_by_username(std::string username) const {
  co_return co_await inner_->find_by_username(std::move(username));
}

db::DbAwaitable<std::vector<db::User>> KnownUsers::list_users() const {
  co_return co_await inner_->list_users();
}

db::DbAwaitable<std::int64_t> KnownUsers::count_users() const { co_return co_await inner_->count_users(); }

db::DbAwaitable<void> KnownUsers::update_password(std::string id, std::string password_hash) const {
  forget(id);
  // id is passed without std::move because the second forget() still needs it.
  auto done = co_await inner_->update_password(id, std::move(password_hash));
  forget(id);
  co_return done;
}

db::DbAwaitable<void> KnownUsers::update_username(std::string id, std::string username) const {
  forget(id);
  auto done = co_await inner_->update_username(id, std::move(username));
  forget(id);
  co_return done;
}

db::DbAwaitable<void> KnownUsers::update_last_login(std::string id) const {
  forget(id);
  auto done = co_await inner_->update_last_login(id);
  forget(id);
  co_return done;
}

db::DbAwaitable<void> KnownUsers::update_jwt_secret(std::string id, std::string jwt_secret) const {
  forget(id);
  auto done = co_await inner_->update_jwt_secret(id, std::move(jwt_secret));
  forget(id);
  co_return done;
}

}  // namespace mirbex::auth
