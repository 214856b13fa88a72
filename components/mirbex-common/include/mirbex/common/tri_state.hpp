#pragma once
// A value that tells apart "not given", "given as null" and "given with a
// value": the optional keys of request bodies (record.hpp reads and writes it)
// and the fields of partial row updates (absent keeps a column, null writes
// NULL, a value writes the value).

#include <cstdint>
#include <optional>
#include <utility>

namespace mirbex::common::record {

template <class T>
class TriState {
 public:
  TriState() = default;
  TriState(T value)
      : state_(State::Value), value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static TriState null() {
    TriState t;
    t.state_ = State::Null;
    return t;
  }

  bool is_missing() const { return state_ == State::Missing; }
  bool is_null() const { return state_ == State::Null; }
  bool has_value() const { return state_ == State::Value; }
  const T& value() const { return value_; }
  T& value() { return value_; }
  // The value as an optional: none for missing and null alike.
  std::optional<T> get() const { return has_value() ? std::optional<T>(value_) : std::nullopt; }

  void set_missing() { *this = TriState(); }
  void set_null() { *this = null(); }

  bool operator==(const TriState&) const = default;

 private:
  enum class State : std::uint8_t { Missing, Null, Value };
  State state_ = State::Missing;
  T value_{};
};

}  // namespace mirbex::common::record
