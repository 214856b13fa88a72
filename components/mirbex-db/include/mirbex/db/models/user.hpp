#pragma once
// Row of the users table.
//
// Each record is filled from a result row by column name (`from_row`), so a query may
// return its columns in any order and more columns than the record names. Text stays as
// stored (JSON, value sets and encrypted values are not interpreted here), NULL reads as an
// absent optional, integer flags read as booleans (non-zero is true). A named column that is
// missing, NULL for a non-optional field or of another storage class fails the read with
// DbError::Query naming the first such column. `columns()` names the columns of a whole-row
// write in field order and `bind_columns` binds the fields in that order (RowColumns in
// row.hpp), so that a repository never lists them by hand.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/common/record.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"

namespace mirbex::db {

// One row of `users`. The JSON form below has no member for `password_hash` or
// `jwt_secret`; only the local-mode user administration routes send them, in a form of
// their own.
struct User {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string password_hash;
  std::optional<std::string> avatar_path;
  std::optional<std::string> jwt_secret;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login;

  // Reads the current row of a result by column name; the columns and the binding of a
  // whole-row write (see the top of this file).
  MIRBEX_ROW_DECL(User);

  bool operator==(const User&) const = default;
};

// The JSON form of a user as the API returns it (common::record::write_text /
// write_json, for example inside an ApiResponse<User>): the members "id", "username",
// "email", "avatar_path", "created_at", "updated_at", "last_login" in this order, absent
// values written as null. It has no member for `password_hash` or `jwt_secret`; the form is
// for writing only (a User read from JSON would lack both).
MIRBEX_RECORD_DECL(User);

}  // namespace mirbex::db
