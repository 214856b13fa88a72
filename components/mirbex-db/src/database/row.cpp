/*
 * Reads typed values out of the current row of a SQLite statement and builds matching INSERT
 * texts. A read by name goes through the column lookup, then the value's storage class, then the
 * decoder picked by the requested C++ type; a missing column, an unexpected NULL or a wrong
 * storage class comes back as a DbError. Lookups share a list of column names that the first one
 * fills. The template bodies live here, so the instantiations at the end fix which types callers
 * can ask for.
 */
#include "mirbex/db/row.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <new>

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

using row_table::detail::decode_error;

DbError mismatch(std::string_view column, const char* expected, int found) {
  return decode_error(column, fmt::format("expected {}, found {}", expected, storage_class_name(found)));
}

// Left undefined, so asking for a type without a specialization fails to compile. Each
// specialization checks the storage class itself, because SQLite's column functions convert
// silently: the text 'abc' read as an integer would give 0.
template <class T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static std::expected<std::string, DbError> read(sqlite3_stmt* s, int i, int type, std::string_view col) {
    if (type != SQLITE_TEXT) return std::unexpected(mismatch(col, "TEXT", type));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    // Asked for after the text call, which may convert the value to UTF-8: the byte count then
    // fits the returned pointer. Building from pointer and length also keeps any zero bytes inside
    // the text.
    int n = sqlite3_column_bytes(s, i);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
  }
};

template <>
struct Decoder<std::int64_t> {
  static std::expected<std::int64_t, DbError> read(sqlite3_stmt* s, int i, int type, std::string_view col) {
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(col, "INTEGER", type));
    return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
  }
};

template <>
struct Decoder<std::int32_t> {
  static std::expected<std::int32_t, DbError> read(sqlite3_stmt* s, int i, int type, std::string_view col) {
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(col, "INTEGER", type));
    auto v = sqlite3_column_int64(s, i);
    // SQLite integers have up to 64 bits, so the value is read whole and checked before it is
    // narrowed: 2147483647 passes, 2147483648 is an error instead of wrapping to a negative
    // number.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(
          decode_error(col, fmt::format("value {} is out of range for a 32-bit integer", v)));
    }
    return static_cast<std::int32_t>(v);
  }
};

template <>
struct Decoder<bool> {
  static std::expected<bool, DbError> read(sqlite3_stmt* s, int i, int type, std::string_view col) {
    if (type != SQLITE_INTEGER) return std::unexpected(mismatch(col, "INTEGER", type));
    // Any nonzero integer counts as true, so 2 and -1 do as well as 1.
    return sqlite3_column_int64(s, i) != 0;
  }
};

template <>
struct Decoder<double> {
  static std::expected<double, DbError> read(sqlite3_stmt* s, int i, int type, std::string_view col) {
    // Integers are accepted too, since a column without REAL affinity keeps a whole number such as
    // 3 as INTEGER; it reads as 3.0. Integers beyond 2^53 may lose their last digits.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(mismatch(col, "REAL", type));
    return sqlite3_column_double(s, i);
  }
};

template <>
struct Decoder<std::vector<std::uint8_t>> {
  static std::expected<std::vector<std::uint8_t>, DbError> read(sqlite3_stmt* s, int i, int type,
                                                                std::string_view col) {
    if (type != SQLITE_BLOB) return std::unexpected(mismatch(col, "BLOB", type));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    int n = sqlite3_column_bytes(s, i);
    // SQLite returns a null pointer for a zero-length blob; that is an empty vector, not an error.
    if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(p, p + n);
  }
};

// Turns NULL into an empty optional and leaves everything else to the decoder of T, so a wrong
// storage class is still an error and never an empty value.
template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, DbError> read(sqlite3_stmt* s, int i, int type,
                                                       std::string_view col) {
    if (type == SQLITE_NULL) return std::optional<T>{};
    auto v = Decoder<T>::read(s, i, type, col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

}  // namespace

DbError row_table::detail::decode_error(std::string_view column, std::string_view what) {
  return DbError::query(fmt::format("error occurred while decoding column \"{}\": {}", column, what));
}

DbError row_table::detail::value_without_text(std::string_view column) {
  return DbError::query(fmt::format("column \"{}\": the value has no stored text", column));
}

int Row::column_count() const noexcept { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Row::column_name(int index) const noexcept {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

void Row::load_names() const noexcept {
  // Set before the attempt, so a failed allocation is not tried again on each lookup.
  names_loaded_ = true;
  const int n = column_count();
  try {
    // Reserving here keeps the later push_back calls from growing the list outside the try, which
    // would end the program in a noexcept function.
    names_.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return;  // looked up in the statement itself instead
  }
  for (int i = 0; i < n; ++i) names_.push_back(column_name(i));
}

// Compares names exactly, case included, and returns the first match when two columns share a
// name, or -1 for none. Without a statement the count is 0, so the result is -1 and callers never
// pass a null statement on to SQLite.
int Row::column_index(std::string_view column) const noexcept {
  if (!names_loaded_) load_names();
  const int n = column_count();
  // The list serves only when it holds a name for every column; after a failed reserve it is empty
  // and the loop below asks the statement.
  if (names_.size() == static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      if (names_[static_cast<std::size_t>(i)] == column) return i;
    }
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == column) return i;
  }
  return -1;
}

// False also for a column that does not exist, so false alone does not prove that there is a
// value.
bool Row::is_null(std::string_view column) const noexcept {
  int i = column_index(column);
  return i >= 0 && sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

template <class T>
std::expected<T, DbError> Row::get(std::string_view column) const {
  int i = column_index(column);
  if (i < 0) return std::unexpected(DbError::query(fmt::format("no column found for name: {}", column)));
  // Taken before any value is read, because SQLite leaves the type undefined once a read has
  // converted the value.
  int type = sqlite3_column_type(stmt_, i);
  if constexpr (!is_optional<T>) {
    // For a plain T, NULL gets its own message here; optional types skip this check and handle
    // NULL in their decoder.
    if (type == SQLITE_NULL) return std::unexpected(decode_error(column, "unexpected NULL"));
  }
  return Decoder<T>::read(stmt_, i, type, column);
}

// Builds both lists once, in the same order: names a, b, c give "a, b, c" and "?, ?, ?". The names
// are views, so the text behind them must outlive this object.
RowColumns::RowColumns(std::vector<std::string_view> names) : names_(std::move(names)) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) {
      list_ += ", ";
      placeholders_ += ", ";
    }
    list_ += names_[i];
    placeholders_ += '?';
  }
}

// For table t and columns a, b this gives "INSERT INTO t (a, b) VALUES (?, ?)"; values must be
// bound in the order of the names. Table and column names go in unquoted, so they must be valid
// SQL identifiers, and at least one column is needed for a valid statement.
std::string RowColumns::insert_into(std::string_view table) const {
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, list_, placeholders_);
}

// Another type needs a Decoder above and an instantiation here; without the latter, callers in
// other source files compile but do not link.
template std::expected<std::string, DbError> Row::get<std::string>(std::string_view) const;
template std::expected<std::optional<std::string>, DbError> Row::get<std::optional<std::string>>(
    std::string_view) const;
template std::expected<std::int64_t, DbError> Row::get<std::int64_t>(std::string_view) const;
template std::expected<std::optional<std::int64_t>, DbError> Row::get<std::optional<std::int64_t>>(
    std::string_view) const;
template std::expected<std::int32_t, DbError> Row::get<std::int32_t>(std::string_view) const;
template std::expected<std::optional<std::int32_t>, DbError> Row::get<std::optional<std::int32_t>>(
    std::string_view) const;
template std::expected<bool, DbError> Row::get<bool>(std::string_view) const;
template std::expected<std::optional<bool>, DbError> Row::get<std::optional<bool>>(std::string_view) const;
template std::expected<double, DbError> Row::get<double>(std::string_view) const;
template std::expected<std::optional<double>, DbError> Row::get<std::optional<double>>(
    std::string_view) const;
template std::expected<std::vector<std::uint8_t>, DbError> Row::get<std::vector<std::uint8_t>>(
    std::string_view) const;
template std::expected<std::optional<std::vector<std::uint8_t>>, DbError>
    Row::get<std::optional<std::vector<std::uint8_t>>>(std::string_view) const;

}  // namespace mirbex::db
