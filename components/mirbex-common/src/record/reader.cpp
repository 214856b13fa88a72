// The non-template half of the record reader: scalar readers, error texts,
// and the three entry points (text, in-memory value, query string).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "record/json_parse.hpp"

namespace mirbex::common::record::detail {

namespace {

// A double in plain digits (never an exponent), shortest round-trip form,
// with ".0" added when it has no fraction.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char sci[40];
  // The exponent form gives digits and a power of ten to lay out by hand. 1234.5 arrives as
  // "1.2345e+03": digits 12345 and exponent 3, so the point goes after 4 digits.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  const std::string_view e = s.substr(epos + 1);
  // from_chars takes a leading minus but not a plus, so the plus is skipped.
  std::from_chars(e.data() + (e.front() == '+' ? 1 : 0), e.data() + e.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 0.00012 has digits 12 and exponent -4, so `point` is -3 and three zeros go between "0." and
  // the digits.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    // 1e21 has one digit and `point` 22, so 21 zeros follow it before ".0"; zero itself comes out
    // as "0.0".
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// A string quoted for an error message, with quotes, backslashes and control characters escaped.
std::string debug_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    // Bytes of multi-byte UTF-8 are negative where char is signed and would pass for control
    // characters below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(text::kLowerHexDigits[c >> 4]);
          out.push_back(text::kLowerHexDigits[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Query values arrive as text: an optional sign, then decimal digits only.
bool query_integer(const Value& v, bool is_signed, std::int64_t min, std::uint64_t max, std::int64_t& s,
                   std::uint64_t& u, Reader& r) {
  // On success a value with a minus sets `s` alone, and one without sets both `s` and `u`. The
  // caller keeps the one it needs and passes a scratch variable for the other. `min` and `max` are
  // the bounds of the target.
  std::string_view text = v.string();
  if (text.empty()) return r.fail("cannot parse integer from empty string", kNoPos);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    if (negative && !is_signed) return r.fail("invalid digit found in string", kNoPos);
    text.remove_prefix(1);
    if (text.empty()) return r.fail("invalid digit found in string", kNoPos);
  }
  for (char c : text) {
    if (c < '0' || c > '9') return r.fail("invalid digit found in string", kNoPos);
  }
  std::uint64_t magnitude = 0;
  // Only digits are left in the text by now, so the one way to fail is a magnitude beyond 64 bits;
  // the sign picks the wording.
  if (std::from_chars(text.data(), text.data() + text.size(), magnitude).ec != std::errc()) {
    return r.fail(
        negative ? "number too small to fit in target type" : "number too large to fit in target type",
        kNoPos);
  }
  if (negative) {
    // The magnitude of `min`, reached without negating `min` itself, which would overflow for the
    // lowest int64_t. For -128 it is 127 + 1 = 128.
    const auto limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (magnitude > limit) return r.fail("number too small to fit in target type", kNoPos);
    // At the limit `min` is used directly, since 2^63 has no positive int64_t to negate.
    s = magnitude == limit ? min : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude > max) return r.fail("number too large to fit in target type", kNoPos);
  u = magnitude;
  s = static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

// A Value is backed by a parsed node, a Json value or raw text, and a double is looked for in that
// order. Integers are converted, which rounds those above 2^53 that a double cannot hold exactly.
double Value::real() const {
  switch (kind()) {
    case Kind::UInt:
      return static_cast<double>(uint());
    case Kind::Int:
      return static_cast<double>(sint());
    default:
      if (node_ != nullptr) return node_->real;
      return json_ != nullptr ? json_->get<double>() : text_.real;
  }
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return "integer `" + std::to_string(v.uint()) + "`";
    case Kind::Int:
      return "integer `" + std::to_string(v.sint()) + "`";
    case Kind::Double:
      return "floating point `" + float_text(v.real()) + "`";
    case Kind::String: {
      // By its start only: a refusal never carries a long value whole.
      const std::string_view text = v.string();
      const std::string_view head = text::utf8_prefix(text, text::kQuotedStartBytes);
      if (head.size() == text.size()) return "string " + debug_string(text);
      std::string quoted = debug_string(head);
      // Goes in before the closing quote, so the dots stand inside the quoted text.
      quoted.insert(quoted.size() - 1, "...");
      return "string " + quoted;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::TooDeep:
      // A too-deep node keeps no members; its boolean tells whether it was an object or an array.
      return v.boolean() ? "map" : "sequence";
  }
  return "null";
}

bool Reader::invalid_type(const Value& v, std::string_view expected) {
  // Containers are reported where they open, since their end may lie far away; scalars are
  // reported at their end.
  const std::size_t at = (v.kind() == Kind::Array || v.kind() == Kind::Object || v.kind() == Kind::TooDeep)
                             ? v.open_pos()
                             : v.end_pos();
  return fail("invalid type: " + unexpected(v) + ", expected " + std::string(expected), at);
}

bool Reader::invalid_value(const Value& v, std::string_view expected) {
  return fail("invalid value: " + unexpected(v) + ", expected " + std::string(expected), v.end_pos());
}

bool Reader::recursion_limit(const Value& v) { return fail("recursion limit exceeded", v.open_pos()); }

// The texts of a bound refused follow the field's name, which the reader
// puts before them once the failure has unwound to the top (bounded_message).
bool Reader::text_within(std::string_view text, std::size_t at) {
  // The NUL test comes first, so a text that is too long and also holds a NUL is refused for the
  // NUL. With `bounds.nul` set, the test is skipped.
  if (!bounds.nul && text.find('\0') != std::string_view::npos) {
    out_of_bounds = true;
    return fail("must not contain a NUL character", at);
  }
  if (text.size() <= bounds.text_bytes) return true;
  out_of_bounds = true;
  return fail("is " + std::to_string(text.size()) + " bytes; the limit is " +
                  std::to_string(bounds.text_bytes) + " bytes",
              at);
}

// Keys share the text limit but get wording of their own, as the failure is told under the object
// that holds the key, not under the key.
bool Reader::key_within(std::string_view key, std::size_t at) {
  if (!bounds.nul && key.find('\0') != std::string_view::npos) {
    out_of_bounds = true;
    return fail("holds a key with a NUL character", at);
  }
  if (key.size() <= bounds.text_bytes) return true;
  out_of_bounds = true;
  return fail("holds a key of " + std::to_string(key.size()) + " bytes; the limit is " +
                  std::to_string(bounds.text_bytes) + " bytes",
              at);
}

bool Reader::count_within(std::size_t count, std::size_t at) {
  if (count <= bounds.items) return true;
  out_of_bounds = true;
  return fail("holds " + std::to_string(count) + " entries; the limit is " + std::to_string(bounds.items) +
                  " entries",
              at);
}

bool Reader::failed_at(std::size_t index) {
  // Called while a failure unwinds, innermost level first, so each step goes in front of the path
  // so far. Index 2 turns "name" into "[2].name", "[0]" into "[2][0]" and an empty path into
  // "[2]".
  field = "[" + std::to_string(index) + "]" + (field.empty() || field.front() == '[' ? "" : ".") + field;
  return false;
}

bool Reader::failed_under(std::string_view key) { return failed_in(text::quoted_start(key)); }

// Json values carry no offsets, so the `at` of the outermost value is handed down unchanged and
// the field path alone shows where the fault lies. Null, booleans and numbers have no bound and
// pass.
bool Reader::json_within(const Json& value, std::size_t at) {
  switch (value.type()) {
    case Json::value_t::string:
      return text_within(value.get_ref<const std::string&>(), at);
    case Json::value_t::array: {
      if (!count_within(value.size(), at)) return false;
      std::size_t i = 0;
      for (const Json& item : value) {
        if (!json_within(item, at)) return failed_at(i);
        ++i;
      }
      return true;
    }
    case Json::value_t::object:
      if (!count_within(value.size(), at)) return false;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!key_within(it.key(), at)) return false;
        if (!json_within(it.value(), at)) return failed_under(it.key());
      }
      return true;
    default:
      return true;
  }
}

namespace {
bool build_json(const Value& v, Json& out, Reader& r);
}  // namespace

bool to_json(const Value& v, Json& out, Reader& r) {
  if (!build_json(v, out, r)) return false;
  // Bounds are tested on the finished value, so `out` is already filled when one refuses it; the
  // result alone tells whether it may be used.
  return !r.bounded || r.json_within(out, v.open_pos());
}

namespace {

// Picks by where the value lives: a Json is copied, raw text is parsed from its own slice, and a
// node tree is rebuilt recursively.
bool build_json(const Value& v, Json& out, Reader& r) {
  if (v.json() != nullptr) {
    out = *v.json();
    return true;
  }
  if (v.in_text()) {
    if (v.kind() == Kind::TooDeep) return r.recursion_limit(v);
    std::string error;
    std::size_t pos = 0;
    // The depth already reached counts towards the nesting limit. `pos` is relative to the slice,
    // so the slice's offset is added on failure to point into the full text.
    if (json_detail::parse_json_at_depth(v.text(), v.text_depth(), out, error, pos)) return true;
    return r.fail(std::move(error), v.text_offset() + pos);  // only the nesting limit fails here
  }
  const Node& n = *v.node();
  switch (n.kind) {
    case Kind::Null:
      out = nullptr;
      return true;
    case Kind::Bool:
      out = n.boolean;
      return true;
    case Kind::UInt:
      out = n.uint;
      return true;
    case Kind::Int:
      out = n.sint;
      return true;
    case Kind::Double:
      out = n.real;
      return true;
    case Kind::String:
      out = n.text;
      return true;
    case Kind::Array:
      out = Json::array();
      for (const Node& item : n.items) {
        out.push_back(nullptr);
        if (!build_json(Value(item), out.back(), r)) return false;
      }
      return true;
    case Kind::Object:
      out = Json::object();
      for (const Member& m : n.members) {
        // A key given twice finds the same slot, so the later member replaces the earlier one:
        // {"a":1,"a":2} gives 2.
        Json& slot = out[m.key];
        if (!build_json(Value(m.value), slot, r)) return false;
      }
      return true;
    case Kind::TooDeep:
      return r.recursion_limit(v);
  }
  return true;
}

}  // namespace

bool read_bool(const Value& v, bool& out, Reader& r) {
  const Kind kind = v.kind();
  if (kind == Kind::Bool) {
    out = v.boolean();
    return true;
  }
  // Query values are always text, so the two words are accepted there; in JSON the string "true"
  // is still a type error.
  if (kind == Kind::String && r.query) {
    const std::string_view text = v.string();
    if (text == "true" || text == "false") {
      out = text == "true";
      return true;
    }
    return r.fail("provided string was not `true` or `false`", kNoPos);
  }
  return r.invalid_type(v, "a boolean");
}

bool read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out, Reader& r) {
  switch (v.kind()) {
    case Kind::UInt:
      if (v.uint() > max) return r.invalid_value(v, name);
      out = v.uint();
      return true;
    case Kind::Int:
      // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
      if (v.sint() < 0 || static_cast<std::uint64_t>(v.sint()) > max) return r.invalid_value(v, name);
      out = static_cast<std::uint64_t>(v.sint());
      return true;
    case Kind::String:
      if (r.query) {
        std::int64_t s = 0;
        return query_integer(v, false, 0, max, s, out, r);
      }
      [[fallthrough]];
    default:
      return r.invalid_type(v, name);
  }
}

bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 Reader& r) {
  switch (v.kind()) {
    case Kind::UInt:
      // Compared as unsigned, so a value above the int64_t range is refused before the cast below.
      if (v.uint() > static_cast<std::uint64_t>(max)) return r.invalid_value(v, name);
      out = static_cast<std::int64_t>(v.uint());
      return true;
    case Kind::Int:
      if (v.sint() < min || v.sint() > max) return r.invalid_value(v, name);
      out = v.sint();
      return true;
    case Kind::String:
      if (r.query) {
        std::uint64_t u = 0;
        return query_integer(v, true, min, static_cast<std::uint64_t>(max), out, u, r);
      }
      [[fallthrough]];
    default:
      return r.invalid_type(v, name);
  }
}

bool read_double(const Value& v, double& out, Reader& r) {
  switch (v.kind()) {
    case Kind::UInt:
    case Kind::Int:
    case Kind::Double:
      out = v.real();
      return true;
    case Kind::String:
      if (r.query) {
        const std::string_view text = v.string();
        // from_chars refuses a leading plus, so it is stepped over. The end pointer is checked
        // next, so "1.5x" fails instead of reading as 1.5.
        const auto* first = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
        const auto res = std::from_chars(first, text.data() + text.size(), out);
        if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
          return r.fail("invalid float literal", kNoPos);
        }
        return true;
      }
      [[fallthrough]];
    default:
      return r.invalid_type(v, "f64");
  }
}

bool read_string(const Value& v, std::string& out, Reader& r) {
  if (v.kind() != Kind::String) return r.invalid_type(v, "a string");
  if (r.bounded && !r.text_within(v.string(), v.end_pos())) return false;
  out.assign(v.string());
  return true;
}

bool read_utc_time(const Value& v, UtcTime& out, Reader& r) {
  if (v.kind() != Kind::String) return r.invalid_type(v, "an RFC 3339 date-time");
  const auto time = parse_rfc3339(v.string());
  if (!time.has_value()) return r.invalid_value(v, "an RFC 3339 date-time");
  out = *time;
  return true;
}

bool read_enum(const Value& v, const std::string_view* names, std::size_t count, std::size_t& index,
               Reader& r) {
  // An enum value is the plain name, or an object with that name as its one key and null as its
  // value: "red" or {"red":null}. `index` receives the name's place in `names`.
  auto lookup = [&](std::string_view text, const Value& at) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == text) {
        index = i;
        return true;
      }
    }
    if (count == 0)
      return r.fail("unknown variant `" + text::quoted_start(text) + "`, there are no variants",
                    at.end_pos());
    return r.fail(unknown_variant(text, names, count), at.end_pos());
  };
  switch (v.kind()) {
    case Kind::String:
      return lookup(v.string(), v);
    case Kind::Object: {
      if (v.member_count() != 1) return r.invalid_value(v, "map with a single key");
      bool ok = true;
      v.each_member([&](std::string_view key, const Value& item, std::size_t key_pos) {
        if (!lookup(key, item)) {
          // lookup noted the end of the member's value; the key is what was wrong, so its position
          // replaces that.
          r.pos = key_pos;
          ok = false;
        } else if (!item.is_null()) {
          ok = r.invalid_type(item, "unit");
        }
        // Ends the walk after the one member. The outcome travels in `ok`, and each_member's own
        // result is not looked at.
        return false;
      });
      return ok;
    }
    case Kind::TooDeep:
      return r.recursion_limit(v);
    default:
      return r.invalid_type(v, "string or map");
  }
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string struct_with_elements(std::string_view struct_name, std::size_t count) {
  return std::string(struct_name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// `at` is the index of an opening brace in `out`, and the tag becomes the first member. With key
// "t" and tag "x", {"a":1} becomes {"t":"x","a":1}, and {} becomes {"t":"x"} without a comma.
void insert_tag(std::string& out, std::size_t at, std::string_view tag_key, std::string_view tag) {
  std::string member;
  json::write_string(member, tag_key);
  member.push_back(':');
  json::write_string(member, tag);
  const bool empty = out.size() >= at + 2 && out[at + 1] == '}';
  if (!empty) member.push_back(',');
  out.insert(at + 1, member);
}

// Members of `from` win over those of the same key in `into`. A `from` that is not an object is
// ignored and `into` stays as it is.
void merge_members(Json& into, Json&& from) {
  if (!from.is_object()) return;
  for (auto& [key, item] : from.items()) into[key] = std::move(item);
}

namespace {

// A bound's text after the field it refuses ("agents.name is 20000 bytes;
// the limit is 16384 bytes"); the body itself when no field holds it.
void bounded_message(Reader& r) {
  // Prepends on each call, so it has to run once per failure, and before `field` is moved out of
  // the reader.
  if (r.out_of_bounds) r.error = (r.field.empty() ? std::string("body") : r.field) + " " + r.error;
}

ReadError failure(Reader& r, std::string_view text) {
  bounded_message(r);
  // Without an offset, as for values that carry no position, the message gets no line and column
  // and the error's position stays empty.
  if (r.pos == kNoPos)
    return ReadError{std::move(r.error), std::nullopt, std::move(r.field), r.out_of_bounds};
  return ReadError{json_detail::with_position(std::move(r.error), text, r.pos), r.pos, std::move(r.field),
                   r.out_of_bounds};
}

}  // namespace

// Builds the full tree before `fn` runs, so a syntax error is reported ahead of a type error and
// leaves `out` untouched. An empty result means success.
std::optional<ReadError> run_text(std::string_view text, ReadFn fn, void* out, bool bounded) {
  Node root;
  std::string error;
  std::size_t pos = 0;
  if (!json_detail::parse_node(text, root, error, pos)) {
    return ReadError{json_detail::with_position(std::move(error), text, pos), pos};
  }
  Reader r;
  r.bounded = bounded;
  if (fn(Value(root), out, r)) return std::nullopt;
  return failure(r, text);
}

}  // namespace mirbex::common::record::detail

namespace mirbex::common::record {

std::expected<detail::Node, ReadError> parse_tree(std::string_view text) {
  detail::Node root;
  std::string error;
  std::size_t pos = 0;
  if (!json_detail::parse_node(text, root, error, pos)) {
    return std::unexpected(ReadError{json_detail::with_position(std::move(error), text, pos), pos});
  }
  return root;
}

}  // namespace mirbex::common::record

namespace mirbex::common::record::detail {

std::optional<ReadError> run_text_into(std::string_view text, ReadFn fn, void* out) {
  // Text the check refuses goes through the parser, which names the fault.
  if (!json_detail::is_valid_json(text)) return run_text(text, fn, out);
  // Valid text holds a value, so the loop below meets a non-blank before the end. `fn` then reads
  // straight from the text at depth 0, with no tree built.
  std::size_t at = 0;
  while (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r') ++at;
  Reader r;
  if (fn(Value(text, at, 0), out, r)) return std::nullopt;
  return failure(r, text);
}

std::optional<ReadError> run_node(const Node& root, ReadFn fn, void* out) {
  Reader r;
  if (fn(Value(root), out, r)) return std::nullopt;
  if (r.pos == kNoPos) return ReadError{std::move(r.error), std::nullopt, std::move(r.field)};
  return ReadError{std::move(r.error), r.pos, std::move(r.field)};
}

std::optional<ReadError> run_json(const Json& value, ReadFn fn, void* out, bool bounded) {
  Reader r;
  r.bounded = bounded;
  if (fn(Value(value), out, r)) return std::nullopt;
  bounded_message(r);
  return ReadError{std::move(r.error), std::nullopt, std::move(r.field), r.out_of_bounds};
}

namespace {

// Percent-decoding with "+" as a space; a "%" not followed by two hex digits
// stays as it is. Each ill-formed UTF-8 part becomes one U+FFFD.
std::string form_decode(std::string_view raw) {
  std::string spaced(raw);
  // Plus signs are replaced before decoding so that an escaped one survives: "a+b%2Bc" becomes "a
  // b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return text::utf8_lossy(text::percent_decode(spaced));
}

}  // namespace

// Turns the query into an object node whose values are strings, so the same readers serve it.
// Names given twice stay as separate members in their order.
std::optional<ReadError> run_query(std::string_view query, ReadFn fn, void* out, const Bounds* bounds) {
  Node root;
  root.kind = Kind::Object;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty stretches, as in "a=1&&b=2", add no member.
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and "a" alone gives an
    // empty value.
    const std::size_t eq = pair.find('=');
    Member& m = root.members.emplace_back();
    m.key = form_decode(pair.substr(0, eq));
    m.key_end = kNoPos;
    m.value.kind = Kind::String;
    m.value.text = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    m.value.start = kNoPos;
    m.value.end = kNoPos;
  }
  root.start = kNoPos;
  root.end = kNoPos;
  Reader r;
  r.query = true;
  if (bounds != nullptr) {
    r.bounded = true;
    r.bounds = *bounds;
  }
  if (fn(Value(root), out, r)) return std::nullopt;
  // bounded_message would otherwise name the body for a refusal that no field holds.
  if (r.out_of_bounds && r.field.empty()) r.field = "query";
  bounded_message(r);
  return ReadError{std::move(r.error), std::nullopt, std::move(r.field), r.out_of_bounds};
}

namespace {
struct QueryRecords {
  std::mutex mutex;
  std::vector<SampleFn> samples;
};
QueryRecords& entered_query_records() {
  // A function-local static is built on first use, so records can be entered from static
  // initialisers of other source files whatever their order.
  static QueryRecords records;
  return records;
}
}  // namespace

bool enter_query_record(SampleFn sample) {
  auto& records = entered_query_records();
  std::lock_guard hold(records.mutex);
  records.samples.push_back(sample);
  return true;
}

std::vector<SampleFn> query_records() {
  auto& records = entered_query_records();
  std::lock_guard hold(records.mutex);
  // The copy is made while the lock is still held, so the caller can walk it while others enter
  // more.
  return records.samples;
}

}  // namespace mirbex::common::record::detail

namespace mirbex::common::record {

std::optional<ReadError> query_within(std::string_view query, const Bounds& bounds) {
  if (query.empty()) return std::nullopt;
  // Every parameter as text; a name given twice is held each time.
  const detail::ReadFn each = [](const detail::Value& v, void*, detail::Reader& r) {
    // The count is tested before the contents. A refused count or key leaves no field, so it is
    // told as "query holds ..."; a refused value is told under its key.
    if (!r.count_within(v.member_count(), detail::kNoPos)) return false;
    return v.each_member([&](std::string_view key, const detail::Value& value, std::size_t) {
      if (!r.key_within(key, detail::kNoPos)) return false;
      if (!r.text_within(value.string(), detail::kNoPos)) return r.failed_under(key);
      return true;
    });
  };
  return detail::run_query(query, each, nullptr, &bounds);
}

}  // namespace mirbex::common::record
