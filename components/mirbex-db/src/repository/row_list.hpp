#pragma once
// Lists read from a statement in which one row that cannot be read never
// fails the list: the row is left out, with a warning that names the list,
// the row's id and the error.

#include <cstddef>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"
#include "mirbex/db/statement.hpp"

namespace mirbex::db::repository {

// Logs that a row of `list` could not be read and is left out.
void warn_unreadable_row(std::string_view list, const Row& row, const DbError& error);

template <class T>
struct ReadableRows {
  std::vector<T> items;  // the rows read, among the first `keep` rows of the result
  std::size_t rows = 0;  // the rows the statement gave, read or not
};

// Steps `st` to its end and reads its rows with T::from_row, keeping those
// among the first `keep` that can be read. A page counts `rows` to tell
// whether more follow, so a row left out never ends the paging early.
template <class T>
std::expected<ReadableRows<T>, DbError> readable_rows(
    Statement& st, std::string_view list, std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  ReadableRows<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    if (out.rows++ >= keep) continue;
    const Row row = st.row();
    auto item = T::from_row(row);
    if (item) {
      out.items.push_back(std::move(*item));
    } else {
      warn_unreadable_row(list, row, item.error());
    }
  }
}

// The readable rows of one statement with the arguments bound in order.
template <class T, class... A>
std::expected<std::vector<T>, DbError> list_rows(Connection& c, std::string_view list, std::string_view sql,
                                                 const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
  auto rows = readable_rows<T>(*st, list);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(rows->items);
}

}  // namespace mirbex::db::repository
