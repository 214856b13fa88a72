#pragma once
// The field tables of row records. Include this only in the .cpp that defines
// a record's table; the record's header stays light.
//
//   // header, in the record's namespace (MIRBEX_ROW_DECL is in row.hpp):
//   struct NoteRow {
//     std::string id;
//     common::MessageStatus status;
//     std::optional<std::string> owner;
//
//     MIRBEX_ROW_DECL(NoteRow);  // from_row, columns, bind_columns
//   };
//
//   // .cpp, in the same namespace:
//   MIRBEX_ROW(NoteRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(status), MIRBEX_COLUMN(owner));
//
// A column is `column("name", &Record::member)` (or MIRBEX_COLUMN(member) when
// the column has the member's name). The table gives:
//   from_row      fills the members one after the other, in table order, by
//                 column name; the first column that cannot be read (missing,
//                 NULL for a non-optional member, another storage class, a
//                 text outside an enumeration) fails the read with
//                 DbError::Query naming it;
//   columns       the column names in table order (RowColumns, row.hpp);
//   bind_columns  binds the members to the parameters first, first+1, ... in
//                 the same order (an enumeration value outside its table has
//                 no text and fails the binding, naming the column).
// A record read from a query result that no statement writes (a summary row)
// uses MIRBEX_QUERY_ROW, which defines from_row alone.
//
// Member types: std::string, std::int64_t, std::int32_t (the stored integer
// must fit), bool (non-zero is true), double, std::vector<std::uint8_t> (BLOB),
// enumerations with an EnumInfo table (stored as their text; aliases are read
// too), and std::optional of each (NULL is absent).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirbex/common/record_enum.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"
#include "mirbex/db/statement.hpp"

namespace mirbex::db::row_table {

template <class R, class M>
struct Column {
  using Record = R;
  using Type = M;

  std::string_view name;
  M R::*member;
};

namespace dsl {
template <class R, class M>
constexpr Column<R, M> column(std::string_view name, M R::*member) {
  return Column<R, M>{name, member};
}
}  // namespace dsl

namespace detail {

// "error occurred while decoding column \"<column>\": <what>", the text of
// every decoding failure of Row::get.
DbError decode_error(std::string_view column, std::string_view what);
// A value of an enumeration member that has no text (outside its table).
DbError value_without_text(std::string_view column);

template <class T>
inline constexpr bool kPlain =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::vector<std::uint8_t>>;

}  // namespace detail

// How a member is read from its column and bound to a parameter.
template <class M>
struct ColumnCodec;

// The types Row::get reads and Statement::bind binds as they are.
template <class M>
requires(detail::kPlain<M>) struct ColumnCodec<M> {
  static std::expected<M, DbError> read(const Row& row, std::string_view column) {
    return row.get<M>(column);
  }
  static std::expected<void, DbError> bind(Statement& st, int index, const M& value, std::string_view) {
    return st.bind(index, value);
  }
};

template <class M>
requires(detail::kPlain<M>) struct ColumnCodec<std::optional<M>> {
  static std::expected<std::optional<M>, DbError> read(const Row& row, std::string_view column) {
    return row.get<std::optional<M>>(column);
  }
  static std::expected<void, DbError> bind(Statement& st, int index, const std::optional<M>& value,
                                           std::string_view) {
    return st.bind(index, value);
  }
};

// An enumeration stored as its text.
template <common::record::Enumeration E>
struct ColumnCodec<E> {
  static std::expected<E, DbError> read(const Row& row, std::string_view column) {
    auto text = row.get<std::string>(column);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse(*text, column);
  }
  static std::expected<E, DbError> parse(std::string_view text, std::string_view column) {
    if (auto value = common::record::from_string<E>(text)) return *value;
    return std::unexpected(detail::decode_error(column, common::record::unknown_variant<E>(text)));
  }
  static std::expected<void, DbError> bind(Statement& st, int index, E value, std::string_view column) {
    const std::string_view text = common::record::to_string(value);
    if (text.empty()) return std::unexpected(detail::value_without_text(column));
    return st.bind(index, text);
  }
};

template <common::record::Enumeration E>
struct ColumnCodec<std::optional<E>> {
  static std::expected<std::optional<E>, DbError> read(const Row& row, std::string_view column) {
    auto text = row.get<std::optional<std::string>>(column);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->has_value()) return std::optional<E>{};
    auto value = ColumnCodec<E>::parse(**text, column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<E>(*value);
  }
  static std::expected<void, DbError> bind(Statement& st, int index, const std::optional<E>& value,
                                           std::string_view column) {
    if (!value) return st.bind(index, null);
    return ColumnCodec<E>::bind(st, index, *value, column);
  }
};

template <class R, class... C>
class Table {
 public:
  explicit Table(C... columns) : columns_(columns...), names_({columns.name...}) {}

  std::expected<R, DbError> read(const Row& row) const {
    R out{};
    std::optional<DbError> error;
    std::apply([&](const auto&... c) { (read_column(row, c, out, error), ...); }, columns_);
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

  const RowColumns& columns() const noexcept { return names_; }

  std::expected<void, DbError> bind(Statement& st, const R& value, int first) const {
    std::expected<void, DbError> result;
    int index = first;
    std::apply(
        [&](const auto&... c) {
          (void)((result = bind_column(st, index++, c, value), result.has_value()) && ...);
        },
        columns_);
    return result;
  }

 private:
  template <class Col>
  static void read_column(const Row& row, const Col& c, R& out, std::optional<DbError>& error) {
    if (error) return;
    auto value = ColumnCodec<typename Col::Type>::read(row, c.name);
    if (value) {
      out.*(c.member) = std::move(*value);
    } else {
      error.emplace(std::move(value.error()));
    }
  }

  template <class Col>
  static std::expected<void, DbError> bind_column(Statement& st, int index, const Col& c, const R& value) {
    return ColumnCodec<typename Col::Type>::bind(st, index, value.*(c.member), c.name);
  }

  std::tuple<C...> columns_;
  RowColumns names_;
};

template <class R, class... C>
Table<R, C...> make_table(C... columns) {
  static_assert((std::is_same_v<typename C::Record, R> && ...), "every column must belong to the record");
  return Table<R, C...>(std::move(columns)...);
}

}  // namespace mirbex::db::row_table

// The table of record `T` and its from_row (used by the two macros below).
#define MIRBEX_ROW_TABLE_(T, ...)                                                     \
  namespace {                                                                         \
  const auto& mirbex_row_table(std::type_identity<T>) {                               \
    using namespace ::mirbex::db::row_table::dsl;                                     \
    using Self = T;                                                                   \
    static const auto table = ::mirbex::db::row_table::make_table<T>(__VA_ARGS__);    \
    return table;                                                                     \
  }                                                                                   \
  }                                                                                   \
  std::expected<T, ::mirbex::db::DbError> T::from_row(const ::mirbex::db::Row& row) { \
    return mirbex_row_table(std::type_identity<T>{}).read(row);                       \
  }

// Defines from_row, columns and bind_columns of row record `T` from its column
// list (in T's namespace, in one .cpp). Within the list `Self` names T.
#define MIRBEX_ROW(T, ...)                                                                                   \
  MIRBEX_ROW_TABLE_(T, __VA_ARGS__)                                                                          \
  const ::mirbex::db::RowColumns& T::columns() {                                                             \
    return mirbex_row_table(std::type_identity<T>{}).columns();                                              \
  }                                                                                                          \
  std::expected<void, ::mirbex::db::DbError> T::bind_columns(::mirbex::db::Statement& st, int first) const { \
    return mirbex_row_table(std::type_identity<T>{}).bind(st, *this, first);                                 \
  }                                                                                                          \
  static_assert(true)

// Defines from_row alone, for a record read from a query result.
#define MIRBEX_QUERY_ROW(T, ...)    \
  MIRBEX_ROW_TABLE_(T, __VA_ARGS__) \
  static_assert(true)

// A column named like the member.
#define MIRBEX_COLUMN(member) column(#member, &Self::member)
