#include "mirbex/common/case_convert.hpp"

namespace mirbex::common {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Working on bytes is the same as working on characters here: every byte of a
// non-ASCII UTF-8 character is 0x80 or above, so it is never an ASCII letter
// or digit, and the byte next to an ASCII character belongs to the character
// next to it.
std::string camel_to_snake(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_upper(c)) {
      out.push_back(c);
      continue;
    }
    if (i > 0) {
      const char prev = text[i - 1];
      const bool next_lower = i + 1 < text.size() && is_lower(text[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) out.push_back('_');
    }
    out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

std::string snake_to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool capital = false;
  for (const char c : text) {
    if (c == '_') {
      capital = true;
      continue;
    }
    out.push_back(capital && is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
    capital = false;
  }
  return out;
}

void normalize_keys_to_snake_case(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) normalize_keys_to_snake_case(element);
    return;
  }
  if (!value.is_object()) return;
  Json rebuilt = Json::object();
  // Members come in ascending key order, so a later original key overwrites
  // an earlier one that maps to the same snake-case key.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "_meta") {
      rebuilt[it.key()] = std::move(it.value());
      continue;
    }
    normalize_keys_to_snake_case(it.value());
    rebuilt[camel_to_snake(it.key())] = std::move(it.value());
  }
  value = std::move(rebuilt);
}

}  // namespace mirbex::common
