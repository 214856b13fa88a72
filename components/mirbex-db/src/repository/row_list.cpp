/*
 * Logs a warning for a row that a list leaves out.
 */
#include "repository/row_list.hpp"

#include <optional>
#include <string>

#include "database/log.hpp"

namespace mirbex::db::repository {

void warn_unreadable_row(std::string_view list, const Row& row, const DbError& error) {
  std::string fields = detail::field("list", list);
  for (std::string_view key : {"id", "message_id"}) {
    if (row.column_index(key) < 0) continue;
    // The first of the two columns present in the result decides; if its id is null or unreadable,
    // the warning goes out without one.
    if (auto id = row.get<std::optional<std::string>>(key); id && *id) fields += detail::field(key, **id);
    break;
  }
  fields += detail::field("error", error.to_string());
  detail::logger()->warn("a stored row could not be read; it is left out of the list{}", fields);
}

}  // namespace mirbex::db::repository
