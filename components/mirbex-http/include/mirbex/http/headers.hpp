#pragma once
// HTTP header fields in arrival order; names compare case-insensitively
// (ASCII), values are kept as sent. A field may occur several times.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::http {

// ASCII case-insensitive equality of two header names.
bool iequals(std::string_view a, std::string_view b) noexcept;
// Tab or visible ASCII (space to "~") only: a header value a guard may
// compare.
bool is_header_text(std::string_view value) noexcept;
// The authority of an absolute-form request target ("http://host:port/x");
// none for an origin-form target ("/x").
std::optional<std::string_view> target_authority(std::string_view target);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Appends a field (keeps existing ones of the same name).
  void add(std::string name, std::string value);
  // Replaces every field of `name` by one field.
  void set(std::string name, std::string value);
  // Removes every field of `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace mirbex::http
