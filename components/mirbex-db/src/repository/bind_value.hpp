#pragma once
// Statements assembled at run time from fixed fragments: the conditions or
// assignments as text, and their values, in the same order, as BindValues.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/db/statement.hpp"

namespace mirbex::db::repository {

using BindValue =
    std::variant<std::string, std::optional<std::string>, bool, std::int64_t, std::optional<std::int64_t>>;

inline std::expected<void, DbError> bind_value(Statement& st, int index, const BindValue& value) {
  return std::visit([&](const auto& v) { return st.bind(index, v); }, value);
}

// Fragments and their values; `bind` binds the values from `first` on and
// returns the next free position.
struct Fragments {
  std::vector<std::string> texts;
  std::vector<BindValue> values;

  void add(std::string text, BindValue value) {
    texts.push_back(std::move(text));
    values.push_back(std::move(value));
  }
  bool empty() const noexcept { return texts.empty(); }
  std::string join(std::string_view separator) const {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out.append(separator);
      out.append(texts[i]);
    }
    return out;
  }
  std::expected<int, DbError> bind(Statement& st, int first) const {
    for (const auto& v : values) {
      if (auto b = bind_value(st, first++, v); !b) return std::unexpected(std::move(b.error()));
    }
    return first;
  }
};

}  // namespace mirbex::db::repository
