/*
 * Formats key=value log fields, each with a leading space so that calls can be chained.
 */
#include "database/log.hpp"

#include <fmt/format.h>

namespace mirbex::db::detail {

std::string field(std::string_view key, std::string_view value) {
  // An empty value becomes key=""; a backslash alone forces no quotes, so a\b stays bare, while a
  // "b" becomes "a \"b\"".
  bool quote = value.empty() || value.find_first_of(" \t\"=") != std::string_view::npos;
  if (!quote) return fmt::format(" {}={}", key, value);
  std::string out = fmt::format(" {}=\"", key);
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string field(std::string_view key, long long value) { return fmt::format(" {}={}", key, value); }

}  // namespace mirbex::db::detail
