#pragma once
// The accounts of the web interface (`users`).
//
// One account is fixed: the system user `system_default_user`, seeded by the
// database start-up with the username "admin" and an empty password hash. An
// empty password hash means that no login is set up. Usernames match exactly
// (byte-wise, case-sensitive).
//
// Every operation fails with DbError::Query when the database or the decoding
// of a row fails; the further failures are named at each operation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/user.hpp"

namespace mirbex::db {

class IUserRepository {
 public:
  virtual ~IUserRepository() = default;

  // True when some user has a non-empty password hash.
  virtual DbAwaitable<bool> has_users() const = 0;
  virtual DbAwaitable<std::optional<User>> get_system_user() const = 0;
  // The system user whatever its username and password hash; without it, the
  // user named exactly "admin", or nothing.
  virtual DbAwaitable<std::optional<User>> get_primary_webui_user() const = 0;
  // Sets the system user's username and password hash. NotFound "system_default_user not found"
  // without that row; Conflict "Username '{}' already exists" when another user has the name.
  virtual DbAwaitable<void> set_system_user_credentials(std::string username,
                                                        std::string password_hash) const = 0;
  // A new user with the id "user_" + UUID v7, built from the inputs without
  // reading it back. Conflict "Username '{}' already exists".
  virtual DbAwaitable<User> create_user(std::string username, std::string password_hash) const = 0;
  virtual DbAwaitable<std::optional<User>> find_by_username(std::string username) const = 0;
  virtual DbAwaitable<std::optional<User>> find_by_id(std::string id) const = 0;
  // Every user, the system user included, in no particular order.
  virtual DbAwaitable<std::vector<User>> list_users() const = 0;
  // Every user, the system user included whatever its password.
  virtual DbAwaitable<std::int64_t> count_users() const = 0;
  // The updates set `updated_at` too. NotFound "User '{}' not found" (the id) when no row has the id.
  virtual DbAwaitable<void> update_password(std::string id, std::string password_hash) const = 0;
  // Also Conflict "Username '{}' already exists" when another user has the name.
  virtual DbAwaitable<void> update_username(std::string id, std::string username) const = 0;
  // Writes one instant into `last_login` and `updated_at`.
  virtual DbAwaitable<void> update_last_login(std::string id) const = 0;
  virtual DbAwaitable<void> update_jwt_secret(std::string id, std::string jwt_secret) const = 0;
};

}  // namespace mirbex::db
