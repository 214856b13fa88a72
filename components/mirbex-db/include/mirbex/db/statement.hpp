#pragma once
// A prepared statement of one connection, with bound parameters.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/error.hpp"
#include "mirbex/db/row.hpp"

struct sqlite3_stmt;

namespace mirbex::db {

class Connection;

// Binds SQL NULL.
struct Null {};
inline constexpr Null null{};

// A prepared statement. It belongs to the connection that prepared it and must
// not outlive it nor be used from two threads at once. Values reach SQL only as
// bound parameters (1-based positions, or names such as ":id").
//
// Statements come from the connection's cache; when the handle goes away the
// statement is reset, its bindings cleared, and it goes back into the cache.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, DbError> bind(int index, Null);
  std::expected<void, DbError> bind(int index, std::nullopt_t) { return bind(index, null); }
  std::expected<void, DbError> bind(int index, std::int64_t value);
  std::expected<void, DbError> bind(int index, std::int32_t value) {
    return bind(index, std::int64_t{value});
  }
  std::expected<void, DbError> bind(int index, std::uint32_t value) {
    return bind(index, std::int64_t{value});
  }
  std::expected<void, DbError> bind(int index, bool value) {
    return bind(index, std::int64_t{value ? 1 : 0});
  }
  std::expected<void, DbError> bind(int index, double value);
  std::expected<void, DbError> bind(int index, std::string_view value);
  std::expected<void, DbError> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  std::expected<void, DbError> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  std::expected<void, DbError> bind(int index, std::span<const std::uint8_t> blob);
  std::expected<void, DbError> bind(int index, const std::vector<std::uint8_t>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  template <class T>
  std::expected<void, DbError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }
  // Binds by parameter name (":name", "@name" or "$name"); an unknown name is a Query error.
  template <class T>
  std::expected<void, DbError> bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return bind(*index, value);
  }

  // Binds the arguments to positions 1, 2, ... in order.
  template <class... A>
  std::expected<void, DbError> bind_all(const A&... args) {
    std::expected<void, DbError> result;
    int index = 0;
    (void)((result = bind(++index, args), result.has_value()) && ...);
    return result;
  }

  // Runs the statement up to its next row: true when a row is available through row(), false when done.
  std::expected<bool, DbError> step();
  // The current row (valid after step() returned true).
  Row row() const noexcept { return Row(stmt_); }
  // Steps until the statement is done; returns the number of rows changed.
  std::expected<std::int64_t, DbError> execute();
  // Resets the statement so it can run again, keeping or clearing its bindings.
  void reset(bool clear_bindings = true) noexcept;

  int parameter_count() const noexcept;
  std::expected<int, DbError> parameter_index(std::string_view name) const;
  std::string_view sql() const noexcept;
  sqlite3_stmt* raw() const noexcept { return stmt_; }

  struct CacheSlot;  // an entry of the connection's statement cache (opaque)

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, CacheSlot* slot) noexcept
      : owner_(owner), stmt_(stmt), slot_(slot) {}
  void release() noexcept;

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* slot_ = nullptr;  // null for a statement that is not cached
};

}  // namespace mirbex::db
