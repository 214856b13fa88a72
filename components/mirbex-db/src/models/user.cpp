#include "mirbex/db/models/user.hpp"

#include "mirbex/common/record_impl.hpp"
#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<User, DbError> User::from_row(const Row& row) {
  User r;
  models::FieldReader read(row);
  read("id", r.id);
  read("username", r.username);
  read("email", r.email);
  read("password_hash", r.password_hash);
  read("avatar_path", r.avatar_path);
  read("jwt_secret", r.jwt_secret);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  read("last_login", r.last_login);
  return std::move(read).finish(std::move(r));
}

MIRBEX_RECORD(User, MIRBEX_FIELD(id), MIRBEX_FIELD(username), MIRBEX_FIELD(email), MIRBEX_FIELD(avatar_path),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at), MIRBEX_FIELD(last_login));

}  // namespace mirbex::db
