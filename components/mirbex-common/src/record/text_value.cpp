// Reading records straight from JSON text: a check of the whole text that
// builds nothing, and the text-backed Value that finds members and elements
// in the checked text when a record asks for them.
//
// The check accepts exactly what parse_node accepts (the same grammar,
// strings checked as UTF-8, numbers within a double's range, any depth).
// Once a text passed it, the walk needs no error paths: a value's end is
// found by stepping over strings and counting brackets.

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json_string.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "record/json_parse.hpp"

namespace mirbex::common {

namespace {

using record::detail::Kind;

bool text_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool text_json_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t text_json_skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && text_json_space(s[i])) ++i;
  return i;
}

// ---- the check --------------------------------------------------------------

// A string token at s[i] == '"'; moves i after its closing quote.
bool check_json_string(std::string_view s, std::size_t& i) {
  const auto end = json::scan_string(s, i);
  if (!end) return false;
  i = *end;
  return true;
}

// A number token at s[i]; moves i after it.
bool check_json_number(std::string_view s, std::size_t& i) {
  const std::size_t n = s.size();
  const std::size_t start = i;
  const bool negative = s[i] == '-';
  if (negative && ++i >= n) return false;
  if (!text_json_digit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
    if (i < n && text_json_digit(s[i])) return false;
  } else {
    while (i < n && text_json_digit(s[i])) ++i;
  }
  bool is_float = false;
  if (i < n && s[i] == '.') {
    is_float = true;
    if (++i >= n || !text_json_digit(s[i])) return false;
    while (i < n && text_json_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !text_json_digit(s[i])) return false;
    while (i < n && text_json_digit(s[i])) ++i;
  }
  // Only a double can overflow; short integers need no conversion.
  if (!is_float && i - start < 19) return true;
  json_detail::NumberToken number;
  return json_detail::read_number_token(s.data() + start, s.data() + i, is_float, negative, number);
}

bool check_json_word(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// ---- walking checked text ---------------------------------------------------

// The offset after the string token at s[i] == '"': the next quote that an
// even number of backslashes precedes.
std::size_t text_json_string_end(std::string_view s, std::size_t i) {
  const char* base = s.data();
  const char* p = base + i + 1;
  const char* end = base + s.size();
  for (;;) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    std::size_t backslashes = 0;
    while (quote - backslashes > p && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
      ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - base) + 1;
    p = quote + 1;
  }
}

// What stepping over a container looks at: strings, and brackets that open
// or close.
constexpr auto kTextJsonStructure = [] {
  std::array<std::uint8_t, 256> kind{};
  kind['"'] = 1;
  kind['{'] = kind['['] = 2;
  kind['}'] = kind[']'] = 3;
  return kind;
}();

// The offset after the value that starts at s[i].
std::size_t text_json_value_end(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
      return text_json_string_end(s, i);
    case '{':
    case '[': {
      const auto* u = reinterpret_cast<const unsigned char*>(s.data());
      std::size_t depth = 0;
      for (;;) {
        while (kTextJsonStructure[u[i]] == 0) ++i;  // checked text: a closing bracket comes
        switch (kTextJsonStructure[u[i]]) {
          case 1:
            i = text_json_string_end(s, i);
            continue;
          case 2:
            ++depth;
            break;
          default:
            if (--depth == 0) return i + 1;
        }
        ++i;
      }
    }
    default:  // a number or a word
      ++i;
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !text_json_space(s[i])) ++i;
      return i;
  }
}

// The text of a checked string token [start, end) that holds escapes.
void text_json_unescape(std::string_view token, std::string& out) {
  out.clear();
  json::scan_string(token, 0, &out);
}

}  // namespace

namespace json_detail {

bool is_valid_json(std::string_view s) {
  enum class Want : std::uint8_t { Value, Key, AfterValue };
  const std::size_t n = s.size();
  // The containers around the current place, one bit each (set: an
  // object), so that deep nesting costs little.
  struct OpenContainers {
    std::array<std::uint64_t, 4> near{};  // the first 256 levels: no allocation
    std::vector<std::uint64_t> far;
    std::size_t depth = 0;
    std::uint64_t& word(std::size_t level) {
      return level < 256 ? near[level / 64] : far[(level - 256) / 64];
    }
    void push(bool object) {
      if (depth >= 256 && (depth - 256) / 64 == far.size()) far.push_back(0);
      const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
      std::uint64_t& w = word(depth);
      w = object ? w | bit : w & ~bit;
      ++depth;
    }
    void pop() { --depth; }
    bool empty() const { return depth == 0; }
    bool object() { return (word(depth - 1) >> ((depth - 1) % 64)) & 1; }
  } open;
  std::size_t i = text_json_skip_space(s, 0);
  Want want = Want::Value;
  for (;;) {
    switch (want) {
      case Want::Value: {
        if (i >= n) return false;
        const char c = s[i];
        if (c == '{' || c == '[') {
          open.push(c == '{');
          i = text_json_skip_space(s, i + 1);
          if (i < n && s[i] == (c == '{' ? '}' : ']')) {
            open.pop();
            ++i;
            want = Want::AfterValue;
          } else {
            want = c == '{' ? Want::Key : Want::Value;
          }
          continue;
        }
        bool ok = false;
        if (c == '"') {
          ok = check_json_string(s, i);
        } else if (c == 't') {
          ok = check_json_word(s, i, "true");
        } else if (c == 'f') {
          ok = check_json_word(s, i, "false");
        } else if (c == 'n') {
          ok = check_json_word(s, i, "null");
        } else if (c == '-' || text_json_digit(c)) {
          ok = check_json_number(s, i);
        }
        if (!ok) return false;
        want = Want::AfterValue;
        continue;
      }
      case Want::Key:
        if (i >= n || s[i] != '"' || !check_json_string(s, i)) return false;
        i = text_json_skip_space(s, i);
        if (i >= n || s[i] != ':') return false;
        i = text_json_skip_space(s, i + 1);
        want = Want::Value;
        continue;
      case Want::AfterValue:
        i = text_json_skip_space(s, i);
        if (open.empty()) return i == n;
        if (i >= n) return false;
        if (s[i] == ',') {
          i = text_json_skip_space(s, i + 1);
          want = open.object() ? Want::Key : Want::Value;
        } else if (s[i] == (open.object() ? '}' : ']')) {
          open.pop();
          ++i;
        } else {
          return false;
        }
        continue;
    }
  }
}

}  // namespace json_detail

namespace record::detail {

namespace {
constexpr int kTextMaxDepth = 127;  // as the parser's: level 128 is cut
}  // namespace

Value::Value(std::string_view doc, std::size_t at, int depth) { init_text(doc, at, depth); }

void Value::init_text(std::string_view doc, std::size_t at, int depth) {
  // Every field is set anew; the unescaped text keeps its storage.
  text_.doc = doc;
  text_.start = at;
  text_.end = kNoPos;
  text_.depth = depth;
  text_.flag = false;
  text_.uint = 0;
  text_.sint = 0;
  text_.real = 0;
  text_.count = kNoPos;
  text_.cursor_index = 0;
  text_.cursor_at = kNoPos;
  const char c = doc[at];
  switch (c) {
    case '{':
    case '[':
      if (depth >= kTextMaxDepth) {
        text_.kind = Kind::TooDeep;
        text_.flag = c == '{';
      } else {
        text_.kind = c == '{' ? Kind::Object : Kind::Array;
      }
      return;  // its end is found when needed
    case '"': {
      text_.kind = Kind::String;
      text_.end = text_json_string_end(doc, at);
      const std::string_view token = doc.substr(at, text_.end - at);
      if (token.find('\\') != std::string_view::npos) {
        text_.flag = true;
        text_json_unescape(token, text_.unescaped);
      }
      return;
    }
    case 't':
    case 'f':
      text_.kind = Kind::Bool;
      text_.flag = c == 't';
      text_.end = at + (c == 't' ? 4 : 5);
      return;
    case 'n':
      text_.kind = Kind::Null;
      text_.end = at + 4;
      return;
    default: {
      text_.end = text_json_value_end(doc, at);
      const std::string_view token = doc.substr(at, text_.end - at);
      json_detail::NumberToken number;
      json_detail::read_number_token(token.data(), token.data() + token.size(),
                                     token.find_first_of(".eE") != std::string_view::npos, c == '-', number);
      text_.kind = number.kind;
      text_.uint = number.uint;
      text_.sint = number.sint;
      text_.real = number.real;
    }
  }
}

std::size_t Value::text_end() const {
  if (text_.end == kNoPos) text_.end = text_json_value_end(text_.doc, text_.start);
  return text_.end;
}

std::size_t Value::text_size() const {
  if (text_.count != kNoPos) return text_.count;
  std::size_t count = 0;
  const std::string_view s = text_.doc;
  std::size_t i = text_json_skip_space(s, text_.start + 1);
  while (s[i] != ']') {
    ++count;
    i = text_json_skip_space(s, text_json_value_end(s, i));
    if (s[i] == ',') i = text_json_skip_space(s, i + 1);
  }
  text_.count = count;
  text_.end = i + 1;
  return count;
}

Value Value::text_at(std::size_t index) const {
  const std::string_view s = text_.doc;
  std::size_t k = 0;
  std::size_t i = 0;
  if (text_.cursor_at != kNoPos && text_.cursor_index <= index) {
    k = text_.cursor_index;
    i = text_.cursor_at;
  } else {
    i = text_json_skip_space(s, text_.start + 1);
  }
  for (; k < index; ++k) {
    i = text_json_skip_space(s, text_json_value_end(s, i));
    i = text_json_skip_space(s, i + 1);  // the comma
  }
  text_.cursor_index = index;
  text_.cursor_at = i;
  return Value(s, i, text_.depth + 1);
}

bool Value::text_next_member(std::size_t& at, TextMember& m) const {
  const std::string_view s = text_.doc;
  std::size_t i = at;
  if (m.key_end != 0) {
    // After the member before: its value's end (known when it was walked).
    i = text_json_skip_space(s, m.value.text_end());
    if (s[i] == ',') ++i;
  }
  i = text_json_skip_space(s, i);
  if (s[i] == '}') {
    text_.end = i + 1;
    return false;
  }
  const std::size_t key_end = text_json_string_end(s, i);
  const std::string_view key_token = s.substr(i, key_end - i);
  if (key_token.find('\\') != std::string_view::npos) {
    text_json_unescape(key_token, m.unescaped_key);
    m.key = m.unescaped_key;
  } else {
    m.key = key_token.substr(1, key_token.size() - 2);
  }
  m.key_end = key_end;
  i = text_json_skip_space(s, key_end);
  i = text_json_skip_space(s, i + 1);  // the colon
  m.value.init_text(s, i, text_.depth + 1);
  at = i;
  return true;
}

std::size_t Value::text_member_count() const {
  std::size_t count = 0;
  TextMember m;
  for (std::size_t at = text_.start + 1; text_next_member(at, m);) ++count;
  return count;
}

}  // namespace record::detail
}  // namespace mirbex::common
