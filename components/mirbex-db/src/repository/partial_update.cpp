/*
 * Builds and runs UPDATE statements over just the columns that were given, and statements over a
 * list of values. The setters fill two parallel vectors; assignments turns the columns into text
 * and execute binds the values in the same order, so the setters have to come first.
 */
#include "repository/partial_update.hpp"

#include <fmt/format.h>

#include "mirbex/db/connection.hpp"

namespace mirbex::db::repository {
namespace {

// Called only for a member that is present, so an empty optional here stands for an explicit null
// and is bound as NULL.
template <class T>
BindValue nullable(const common::record::TriState<T>& member) {
  return member.has_value() ? std::optional<T>(member.value()) : std::optional<T>();
}

}  // namespace

void PartialUpdate::set(std::string_view column, BindValue value) {
  // Only a view of the name is stored, so its text has to outlive this object, as a literal does.
  columns_.push_back(column);
  values_.push_back(std::move(value));
}

void PartialUpdate::set_if(std::string_view column, const common::record::TriState<std::string>& member) {
  if (!member.is_missing()) set(column, nullable(member));
}

void PartialUpdate::set_if(std::string_view column, const common::record::TriState<std::int64_t>& member) {
  if (!member.is_missing()) set(column, nullable(member));
}

std::string PartialUpdate::assignments() const {
  std::string out;
  for (const auto column : columns_) {
    if (!out.empty()) out += ", ";
    out += column;
    out += " = ?";
  }
  return out;
}

std::expected<std::int64_t, DbError> PartialUpdate::execute(Connection& conn, std::string_view table,
                                                            std::string_view stamp_column, std::int64_t now,
                                                            std::string_view key_column,
                                                            std::string_view key) const {
  // With name and agents set, the text has four placeholders: 1 and 2 take the values, 3 takes now
  // and 4 the key. With nothing set, a stray comma would follow SET and the statement would not
  // parse.
  auto st = conn.prepare(
      fmt::format("UPDATE {} SET {}, {} = ? WHERE {} = ?", table, assignments(), stamp_column, key_column));
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  for (const auto& value : values_) {
    // SQLite numbers parameters from 1, hence the increment before use.
    auto bound = std::visit([&](const auto& v) { return st->bind(++index, v); }, value);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  if (auto bound = st->bind(++index, now); !bound) return std::unexpected(std::move(bound.error()));
  if (auto bound = st->bind(++index, key); !bound) return std::unexpected(std::move(bound.error()));
  return st->execute();
}

std::expected<std::int64_t, DbError> execute_in_list(Connection& conn, std::string_view head,
                                                     std::span<const std::string> values) {
  std::string sql(head);
  sql += '(';
  // Three values give (?,?,?).
  for (std::size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ')';
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  for (const auto& value : values) {
    if (auto bound = st->bind(++index, value); !bound) return std::unexpected(std::move(bound.error()));
  }
  return st->execute();
}

}  // namespace mirbex::db::repository
