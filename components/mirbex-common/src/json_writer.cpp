/*
 * Turns JSON values into compact text, compares them and indents compact text. The recursive
 * writer appends to one caller-owned string and sends scalars to the string and number writers,
 * which can also be called alone. Strings are copied in long unescaped runs found eight bytes at a
 * time. Floats keep a decimal point or an exponent, so they do not read back as integers, a
 * distinction the comparison makes as well. Indenting works on the text alone, without parsing it
 * into values.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common::json {

namespace {

using text::kLowerHexDigits;

void write_number(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      write_int(out, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      write_uint(out, value.get<std::uint64_t>());
      break;
    default:
      write_double(out, value.get<double>());
      break;
  }
}

// Copying through memcpy allows any alignment. The byte order does not matter, because the test on
// the word tells whether a byte matches, not which one.
std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether one of the eight bytes of `word` is a control character (below
// 0x20), a quote or a backslash: the bytes a JSON string escapes.
constexpr bool has_escaped_byte(std::uint64_t word) {
  // Multiplying by this repeats a byte value in all eight positions.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A byte of x is zero, or below n (n at most 0x80), exactly when some
  // high bit survives (x - n per byte) & ~x.
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  // The XOR turns a byte equal to the quote or backslash into zero, which is the one value below
  // 1. For a line feed, 0x0A - 0x20 sets the high bit and the word is caught; bytes from 0x80 up
  // are masked out by ~x, so UTF-8 text passes.
  return (below(word, 0x20) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1)) != 0;
}

}  // namespace

// Gives the number of leading bytes that need no escape, which is the whole size when none does.
// For 11 plain bytes, the first word covers 0 to 7 and the overlapping last one 3 to 10.
std::size_t plain_prefix(std::string_view text) {
  std::size_t i = 0;
  // Eight bytes at a time while none of them needs an escape.
  while (text.size() - i >= 8 && !has_escaped_byte(load_word(text.data() + i))) i += 8;
  // Fewer than eight left: they are the end of the last eight, whose first
  // bytes were already seen.
  if (i < text.size() && text.size() - i < 8 && text.size() >= 8 &&
      !has_escaped_byte(load_word(text.data() + text.size() - 8)))
    return text.size();
  // Reached with text shorter than eight bytes or a word known to hold an escaped byte; this finds
  // the exact place, stepping over at most seven bytes.
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// Bytes from 0x80 up are copied as they are, without a UTF-8 check.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  // At the top of the body `i` stands on a byte that needs an escape. The body moves it one past
  // that byte, and the step then adds the plain bytes that follow; at the end of the text substr
  // gives an empty view and the loop stops.
  for (std::size_t i = plain_prefix(text); i < text.size(); i += plain_prefix(text.substr(i))) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      default:
        break;
    }
    out.append(text.data() + run, i - run);
    // The escaped byte is left out of the next run, since its escape is appended instead.
    run = ++i;
    if (esc != nullptr) {
      out.append(esc);
    } else {
      const char u[] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xf]};
      out.append(u, sizeof u);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_int(std::string& out, std::int64_t value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_double(std::string& out, double value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[-]x.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars takes no leading plus sign, so it is stepped over; a minus is left for it to read.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is 0.d1d2...dn × 10^kk with kk = exp10 + 1.
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  if (negative) out.push_back('-');
  // Whole numbers get their zeros back: 100 has digits "1" and kk 3, giving "100.0". Zero has kk 1
  // and gives "0.0", or "-0.0" with the sign kept.
  if (n <= kk && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    // Exponent form covers the rest: 1e16 has kk 17 and gives "1e16", and 0.000001 has kk -5 and
    // gives "1e-6".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_int(out, kk - 1);
  }
}

// Recurses once per nesting level, so stack use grows with depth. Object members come out in the
// order the object iterates them, and no white space is added.
void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      break;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      write_number(out, value);
      break;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write(out, item);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
      // Binary values have no JSON form, so their content is not written.
      out.append("null");
      break;
  }
}

std::string to_text(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

bool same_value(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  // Numbers are settled before the types are compared, because a signed 5 and an unsigned 5 have
  // different types but count as equal.
  if (a.is_number() && b.is_number()) {
    // An integer never equals a float here: 1 and 1.0 differ.
    if (a_int != b_int) return false;
    if (!a_int) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // The sign is tested first, since -1 read as unsigned would equal 18446744073709551615.
    if (a.is_number_unsigned())
      return b.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (b.is_number_unsigned())
      return a.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() == b.get<std::uint64_t>();
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step and keys are compared by position, so equal members iterated
    // in a different order count as different. The size check above keeps `ib` in range.
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Indents by two spaces per level: {"a":[1]} becomes five lines, with 1 at four spaces. White
// space already present outside strings is kept, so the input should have none.
std::string indent_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  auto new_line = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // A string is copied whole: its end is the first quote after it
        // that an even number of backslashes comes before (none escaping
        // it); one without an end runs to the end of the text.
        std::size_t end = i + 1;
        for (;;) {
          const void* found = std::memchr(compact.data() + end, '"', compact.size() - end);
          if (found == nullptr) {
            end = compact.size();
            break;
          }
          end = static_cast<std::size_t>(static_cast<const char*>(found) - compact.data());
          // The count stops at the opening quote at the latest. In "a\\" two backslashes precede
          // the last quote, so it closes the string; a single one would escape it.
          std::size_t backslashes = 0;
          while (compact[end - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
          ++end;
        }
        const std::size_t stop = end < compact.size() ? end + 1 : end;
        out.append(compact.substr(i, stop - i));
        // The loop's own increment then lands just past the string.
        i = stop - 1;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // Empty containers stay on one line as {} or [], and the depth is unchanged.
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          ++depth;
          new_line();
        }
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break so the closer lines up with its opener's line; a surplus
        // closer keeps the depth at zero instead of wrapping.
        depth = depth > 0 ? depth - 1 : 0;
        new_line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        new_line();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace mirbex::common::json
