#pragma once
// The user repository as the session check reads it. Every request of a
// signed-in browser session looks its user up by id; a lookup on the
// database would cost each request two thread hand-offs (to the database
// thread and back) before its own work. This one answers find_by_id from
// memory for a user it found before, as long as nothing was written to
// users through it since that lookup began; every other call goes to the
// database as before. Users are only ever written through the repository
// the server holds (this one wraps it), and never deleted, so what it
// answers is what the database holds. A lookup that finds nothing, or
// fails, is not remembered.
//
// Thread-safe. Remembers at most kMaxUsers users (forgets them all when a
// further one comes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mirbex/db/repository/user.hpp"

namespace mirbex::auth {

class KnownUsers final : public db::IUserRepository {
 public:
  static constexpr std::size_t kMaxUsers = 256;

  explicit KnownUsers(std::shared_ptr<const db::IUserRepository> inner) : inner_(std::move(inner)) {}

  db::DbAwaitable<bool> has_users() const override;
  db::DbAwaitable<std::optional<db::User>> get_system_user() const override;
  db::DbAwaitable<std::optional<db::User>> get_primary_webui_user() const override;
  db::DbAwaitable<void> set_system_user_credentials(std::string username,
                                                    std::string password_hash) const override;
  db::DbAwaitable<db::User> create_user(std::string username, std::string password_hash) const override;
  db::DbAwaitable<std::optional<db::User>> find_by_username(std::string username) const override;
  db::DbAwaitable<std::optional<db::User>> find_by_id(std::string id) const override;
  db::DbAwaitable<std::vector<db::User>> list_users() const override;
  db::DbAwaitable<std::int64_t> count_users() const override;
  db::DbAwaitable<void> update_password(std::string id, std::string password_hash) const override;
  db::DbAwaitable<void> update_username(std::string id, std::string username) const override;
  db::DbAwaitable<void> update_last_login(std::string id) const override;
  db::DbAwaitable<void> update_jwt_secret(std::string id, std::string jwt_secret) const override;

  // Users remembered right now (for tests).
  std::size_t remembered() const;

 private:
  // A write begins or ended: what was remembered of `id` goes, and lookups
  // still running will not remember what they read.
  void forget(const std::string& id) const;
  std::uint64_t writes_so_far() const;
  void remember(const db::User& user, std::uint64_t writes_seen) const;

  std::shared_ptr<const db::IUserRepository> inner_;
  mutable std::mutex mutex_;
  mutable std::uint64_t writes_ = 0;
  mutable std::unordered_map<std::string, db::User> users_;
};

}  // namespace mirbex::auth
