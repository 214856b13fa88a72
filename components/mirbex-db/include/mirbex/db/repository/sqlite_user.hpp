#pragma once
// IUserRepository on the database pool.

#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/user.hpp"

namespace mirbex::db {

// Holds the pool handle and nothing else: no lock, no cache, no log. Each
// operation is one statement on the database executor, outside any explicit
// transaction; "now" is read once per operation.
class SqliteUserRepository final : public IUserRepository {
 public:
  explicit SqliteUserRepository(Database db) noexcept : db_(std::move(db)) {}

  DbAwaitable<bool> has_users() const override;
  DbAwaitable<std::optional<User>> get_system_user() const override;
  DbAwaitable<std::optional<User>> get_primary_webui_user() const override;
  DbAwaitable<void> set_system_user_credentials(std::string username,
                                                std::string password_hash) const override;
  DbAwaitable<User> create_user(std::string username, std::string password_hash) const override;
  DbAwaitable<std::optional<User>> find_by_username(std::string username) const override;
  DbAwaitable<std::optional<User>> find_by_id(std::string id) const override;
  DbAwaitable<std::vector<User>> list_users() const override;
  DbAwaitable<std::int64_t> count_users() const override;
  DbAwaitable<void> update_password(std::string id, std::string password_hash) const override;
  DbAwaitable<void> update_username(std::string id, std::string username) const override;
  DbAwaitable<void> update_last_login(std::string id) const override;
  DbAwaitable<void> update_jwt_secret(std::string id, std::string jwt_secret) const override;

 private:
  Database db_;
};

}  // namespace mirbex::db
