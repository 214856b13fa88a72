#pragma once
// Fills the fields of a row record one after the other, by column name, and
// keeps the first failure: once a column could not be read, later columns are
// not looked at and `finish` returns that failure.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"

namespace mirbex::db::models {

class FieldReader {
 public:
  explicit FieldReader(const Row& row) noexcept : row_(row) {}

  template <class T>
  void operator()(std::string_view column, T& field) {
    if (error_) return;
    auto value = row_.get<T>(column);
    if (value) {
      field = std::move(*value);
    } else {
      error_.emplace(std::move(value.error()));
    }
  }

  template <class Record>
  std::expected<Record, DbError> finish(Record&& record) && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<Record>(record);
  }

 private:
  const Row& row_;
  std::optional<DbError> error_;
};

}  // namespace mirbex::db::models
