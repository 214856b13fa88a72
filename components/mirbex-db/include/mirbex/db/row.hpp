#pragma once
// The current result row of a statement, read by column name, and the column
// list of a whole-row write.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/error.hpp"

struct sqlite3_stmt;

namespace mirbex::db {

class Statement;

// A view of the row a statement stands on after a step that produced a row. It
// stays valid until the statement steps again, is reset or goes away.
//
// `get<T>(column)` reads a column by its NAME (the first column of that name).
// Supported T: std::string, std::int64_t, std::int32_t, bool (non-zero is
// true), double, std::vector<std::uint8_t> (BLOB), and std::optional of each
// (NULL reads as absent). A missing column, NULL for a non-optional T, or a
// value of the wrong storage class (a REAL for an integer, a TEXT for a BLOB,
// an integer outside the range of std::int32_t, ...) is DbError::Query with a
// text naming the column. double accepts INTEGER values too.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  template <class T>
  std::expected<T, DbError> get(std::string_view column) const;

  // Number of columns of the result and the name of column i (0-based).
  int column_count() const noexcept;
  std::string_view column_name(int index) const noexcept;
  // Index of the first column named `column`, or -1.
  int column_index(std::string_view column) const noexcept;
  // True when the column exists and holds NULL.
  bool is_null(std::string_view column) const noexcept;

  sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  // The names of the columns, read from the statement at the first lookup:
  // a record's decoder looks up every field by name, which would otherwise
  // ask the statement for every column's name once per field.
  void load_names() const noexcept;

  sqlite3_stmt* stmt_;
  mutable bool names_loaded_ = false;
  mutable std::vector<std::string_view> names_;
};

// The columns that a row record writes, in the order of its fields, as its
// field table declares them (row_table.hpp). A repository that writes a whole
// row takes the column list from here and binds the record's members in the
// same order (`bind_columns`), so it never lists the columns by hand:
//
//   auto st = conn.prepare(User::columns().insert_into("users"));
//   if (!st) return std::unexpected(std::move(st.error()));
//   if (auto b = user.bind_columns(*st); !b) return std::unexpected(std::move(b.error()));
//   auto done = st->execute();
class RowColumns {
 public:
  // `names` must outlive the object (the tables use string literals).
  explicit RowColumns(std::vector<std::string_view> names);

  std::span<const std::string_view> names() const noexcept { return names_; }
  std::size_t size() const noexcept { return names_.size(); }
  // "id, username, email"
  const std::string& list() const noexcept { return list_; }
  // "?, ?, ?": one positional parameter per column.
  const std::string& placeholders() const noexcept { return placeholders_; }
  // "INSERT INTO users (id, username, email) VALUES (?, ?, ?)"
  std::string insert_into(std::string_view table) const;

 private:
  std::vector<std::string_view> names_;
  std::string list_;
  std::string placeholders_;
};

// Declares, inside a row record `T`, what its field table defines (MIRBEX_ROW
// in row_table.hpp): reading a result row by column name, the column list of
// a whole-row write, and binding the members in that order.
//
//   struct NoteRow {
//     std::string id;
//     std::optional<std::string> owner;
//     MIRBEX_ROW_DECL(NoteRow);
//   };
#define MIRBEX_ROW_DECL(T)                                                               \
  static std::expected<T, ::mirbex::db::DbError> from_row(const ::mirbex::db::Row& row); \
  static const ::mirbex::db::RowColumns& columns();                                      \
  std::expected<void, ::mirbex::db::DbError> bind_columns(::mirbex::db::Statement& st, int first = 1) const

extern template std::expected<std::string, DbError> Row::get<std::string>(std::string_view) const;
extern template std::expected<std::optional<std::string>, DbError> Row::get<std::optional<std::string>>(
    std::string_view) const;
extern template std::expected<std::int64_t, DbError> Row::get<std::int64_t>(std::string_view) const;
extern template std::expected<std::optional<std::int64_t>, DbError> Row::get<std::optional<std::int64_t>>(
    std::string_view) const;
extern template std::expected<std::int32_t, DbError> Row::get<std::int32_t>(std::string_view) const;
extern template std::expected<std::optional<std::int32_t>, DbError> Row::get<std::optional<std::int32_t>>(
    std::string_view) const;
extern template std::expected<bool, DbError> Row::get<bool>(std::string_view) const;
extern template std::expected<std::optional<bool>, DbError> Row::get<std::optional<bool>>(
    std::string_view) const;
extern template std::expected<double, DbError> Row::get<double>(std::string_view) const;
extern template std::expected<std::optional<double>, DbError> Row::get<std::optional<double>>(
    std::string_view) const;
extern template std::expected<std::vector<std::uint8_t>, DbError> Row::get<std::vector<std::uint8_t>>(
    std::string_view) const;
extern template std::expected<std::optional<std::vector<std::uint8_t>>, DbError>
    Row::get<std::optional<std::vector<std::uint8_t>>>(std::string_view) const;

}  // namespace mirbex::db
