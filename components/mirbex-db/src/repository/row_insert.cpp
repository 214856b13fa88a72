/*
 * Builds the SET list of an upsert from a column table, where excluded is SQLite's name for the
 * row whose insert met the conflict.
 */
#include "repository/row_insert.hpp"

#include <algorithm>

namespace mirbex::db::repository {

std::string excluded_assignments(const RowColumns& columns, std::initializer_list<std::string_view> kept) {
  std::string out;
  for (const auto name : columns.names()) {
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    if (!out.empty()) out += ", ";
    out += name;
    out += " = excluded.";
    out += name;
  }
  return out;
}

}  // namespace mirbex::db::repository
