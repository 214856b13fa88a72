#pragma once
// Writing a whole row record: its columns from the record's field table, its
// members bound in the same order.

#include <fmt/format.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mirbex/db/connection.hpp"

namespace mirbex::db::repository {

// "INSERT INTO <table> (<columns>) VALUES (?, ...)" followed by `tail` (an
// ON CONFLICT clause, or nothing), with the row's members bound in column
// order. The rows changed.
template <class RowT>
std::expected<std::int64_t, DbError> insert_row(Connection& c, std::string_view table, const RowT& row,
                                                std::string_view tail = {}) {
  std::string sql = RowT::columns().insert_into(table);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto bound = row.bind_columns(*st); !bound) return std::unexpected(std::move(bound.error()));
  return st->execute();
}

// The SET list of an upsert that replaces every column of `columns` but
// those in `kept` with the new row's value: "b = excluded.b, c = excluded.c".
std::string excluded_assignments(const RowColumns& columns, std::initializer_list<std::string_view> kept);

// Inserts `row` followed by `conflict_clause`, then reads the row back with
// `read_back(c)`, a separate statement; DbError::Init with `missing()` when
// the read-back finds nothing.
template <class RowT, class ReadBack, class Missing>
std::expected<RowT, DbError> upsert_and_read_back(Connection& c, std::string_view table, const RowT& row,
                                                  std::string_view conflict_clause, ReadBack read_back,
                                                  Missing missing) {
  auto written = insert_row(c, table, row, conflict_clause);
  if (!written) return std::unexpected(std::move(written.error()));
  auto stored = read_back(c);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(DbError::init(missing()));
  return std::move(**stored);
}

// "ON CONFLICT(<key>) DO UPDATE SET ..." over every column of RowT but the key and `created_at`.
template <class RowT>
std::string replace_on_conflict(std::string_view key) {
  return fmt::format("ON CONFLICT({}) DO UPDATE SET {}", key,
                     excluded_assignments(RowT::columns(), {key, "created_at"}));
}

}  // namespace mirbex::db::repository
