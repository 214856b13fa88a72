// The canonical writer (RFC 8785 for the integer-only value model).

#include <algorithm>

#include "mirbex/common/text.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::package {
namespace {

// Orders two UTF-8 keys as their UTF-16 code units would order: equal to
// code point order except that characters above U+FFFF (surrogates D800 to
// DFFF) sort below U+E000 to U+FFFF.
bool utf16_key_less(std::string_view a, std::string_view b) {
  // Maps a code point to its first UTF-16 unit. U+1F600 gives D800 + (F600 >> 10) = D83D and so
  // sorts before U+E000, although its code point is larger.
  const auto unit_rank = [](char32_t c) -> char32_t {
    if (c >= 0x10000) return 0xD800 + ((c - 0x10000) >> 10);  // its high surrogate
    return c;
  };
  // Separate offsets, though they advance together as long as the keys agree.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = common::text::decode_utf8(a, i);
    const auto cb = common::text::decode_utf8(b, j);
    if (ca.code_point != cb.code_point) {
      const char32_t ra = unit_rank(ca.code_point), rb = unit_rank(cb.code_point);
      if (ra != rb) return ra < rb;
      // Same high surrogate: the low surrogates decide, in code point order.
      return ca.code_point < cb.code_point;
    }
    // At least one byte is consumed per round, so the loop ends even if a step has length zero.
    i += std::max<std::size_t>(ca.length, 1);
    j += std::max<std::size_t>(cb.length, 1);
  }
  // A key that is a prefix of the other sorts first. Equal keys give false, which the strict
  // ordering needed by the sort requires.
  return i == a.size() && j < b.size();
}

}  // namespace

// Appends to out without clearing it, so callers can build a larger text piece by piece.
// PublicKey::kid depends on this exact output for its hash input.
void write_string(std::string_view text, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // The unsigned copy keeps UTF-8 bytes from 0x80 up from looking negative; they pass through
    // unescaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[u >> 4]);
          out.push_back(kHexDigits[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Recurses through arrays and objects, adding no whitespace. Arrays keep their order, while object
// members are sorted, so two objects that differ only in member order give the same text.
void write_value(const Json& value, std::string& out) {
  if (const auto* b = value.as_bool()) {
    out += *b ? "true" : "false";
  } else if (const auto* i = value.as_integer()) {
    out += std::to_string(*i);
  } else if (const auto* s = value.as_string()) {
    write_string(*s, out);
  } else if (const auto* a = value.as_array()) {
    out.push_back('[');
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k > 0) out.push_back(',');
      write_value((*a)[k], out);
    }
    out.push_back(']');
  } else if (const auto* o = value.as_object()) {
    // Sorts pointers rather than the members, which leaves the const value untouched and copies no
    // subtrees.
    std::vector<const std::pair<std::string, Json>*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* x, const auto* y) { return utf16_key_less(x->first, y->first); });
    out.push_back('{');
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (k > 0) out.push_back(',');
      write_string(members[k]->first, out);
      out.push_back(':');
      write_value(members[k]->second, out);
    }
    out.push_back('}');
  }
}

std::string to_jcs(const Json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace mirbex::package
