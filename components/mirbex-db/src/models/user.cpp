#include "mirbex/db/models/user.hpp"

#include "mirbex/common/json.hpp"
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

namespace {

void write_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    common::json::write_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

void write_json(std::string& out, const User& user) {
  out += "{\"id\":";
  common::json::write_string(out, user.id);
  out += ",\"username\":";
  common::json::write_string(out, user.username);
  out += ",\"email\":";
  write_optional_text(out, user.email);
  out += ",\"avatar_path\":";
  write_optional_text(out, user.avatar_path);
  out += ",\"created_at\":";
  common::json::write_int(out, user.created_at);
  out += ",\"updated_at\":";
  common::json::write_int(out, user.updated_at);
  out += ",\"last_login\":";
  if (user.last_login) {
    common::json::write_int(out, *user.last_login);
  } else {
    out += "null";
  }
  out += '}';
}

std::string to_json_text(const User& user) {
  std::string out;
  write_json(out, user);
  return out;
}

}  // namespace mirbex::db
