#pragma once
// String enumerations: one small table per enumeration gives the JSON string of
// every value, the extra names accepted on reading (aliases) and, where the
// enumeration has them, the display names used in messages.
//
// Declaring an enumeration:
//
//   enum class Colour { Red, Green };
//   // in namespace mirbex::common::record (or with that qualified name at global scope):
//   template <> struct EnumInfo<Colour> {
//     static constexpr std::string_view name = "Colour";
//     static constexpr EnumName<Colour> names[] = {
//         {"rouge", Colour::Red, true}, {"red", Colour::Red}, {"green", Colour::Green}};
//   };
//
// `names` lists every accepted text in the order in which the unknown-value
// error lists them: an alias stands just before the value it reads as. The
// first entry of a value that is not an alias is its JSON string.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace mirbex::common::record {

template <class E>
struct EnumName {
  std::string_view text;
  E value;
  bool alias = false;
  // Text that messages use for the value; empty when the enumeration has none.
  std::string_view display = {};
};

template <class E>
struct EnumInfo;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumInfo<E>::name;
  EnumInfo<E>::names;
};

// The JSON string of `value` (empty for a value outside the table).
template <Enumeration E>
constexpr std::string_view to_string(E value) {
  for (const auto& n : EnumInfo<E>::names) {
    if (n.value == value && !n.alias) return n.text;
  }
  return {};
}

// The display name of `value`, or its JSON string when the table has none.
template <Enumeration E>
constexpr std::string_view display_name(E value) {
  for (const auto& n : EnumInfo<E>::names) {
    if (n.value == value && !n.alias) return n.display.empty() ? n.text : n.display;
  }
  return {};
}

// The value named `text` (JSON string or alias; exact, case-sensitive).
template <Enumeration E>
constexpr std::optional<E> from_string(std::string_view text) {
  for (const auto& n : EnumInfo<E>::names) {
    if (n.text == text) return n.value;
  }
  return std::nullopt;
}

// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`": the names of `E` as the
// unknown-variant error lists them.
std::string expected_names(const std::string_view* names, std::size_t count);

template <Enumeration E>
std::string expected_names() {
  constexpr std::size_t count = std::size(EnumInfo<E>::names);
  std::string_view texts[count];
  for (std::size_t i = 0; i < count; ++i) texts[i] = EnumInfo<E>::names[i].text;
  return expected_names(texts, count);
}

// "unknown variant `x`, expected one of ..." for the enumeration `E`.
std::string unknown_variant(std::string_view given, const std::string_view* names, std::size_t count);

template <Enumeration E>
std::string unknown_variant(std::string_view given) {
  constexpr std::size_t count = std::size(EnumInfo<E>::names);
  std::string_view texts[count];
  for (std::size_t i = 0; i < count; ++i) texts[i] = EnumInfo<E>::names[i].text;
  return unknown_variant(given, texts, count);
}

}  // namespace mirbex::common::record
