/*
 * Turns YAML text into a tree of Value and, on request, into JSON. read_core evens out the line
 * breaks, lets yaml-cpp build its node graph and hands the root to a Converter, which walks it
 * depth first and resolves each scalar by its tag or, without one, by its spelling. Failures
 * travel up as error strings in std::expected, and exceptions are turned into the same form in
 * read_core. Each scalar keeps its written text beside the resolved value; duplicate checks, error
 * messages and JSON keys depend on that text.
 */
#include "yaml_core.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace mirbex::engine_skills::yaml {
namespace {

// Counts node visits, keys included, and an aliased node counts again at each mention. Exactly
// 100000 visits pass and the next one fails.
constexpr std::size_t kMaxYamlNodes = 100000;
// The root has depth 0, so a node at depth 128 is still accepted and one at 129 is refused.
constexpr int kMaxYamlDepth = 128;

// yaml-cpp expands the "!!" shorthand, so "!!int" arrives here as this prefix followed by "int".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool yaml_is_digit(char c, int base) {
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s, int base) {
  // Refusing an empty run keeps a lone "+" or "0x" from counting as an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!yaml_is_digit(c, base)) return false;
  }
  return true;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool resolve_int(std::string_view s, Value& out) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  // The base prefixes are tested before the sign, so they cannot be combined: "-0x10" leaves
  // "0x10" to be checked as decimal, fails, and ends up as a string.
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  // `out` is untouched up to this point, so after a false result resolve_plain can pass the same
  // Value on to resolve_float.
  if (!all_digits(digits, base)) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  out.kind = Value::Kind::Int;
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size()) {
    // Beyond 64 bits: a float, as readers that fall back to doubles give it.
    out.kind = Value::Kind::Float;
    out.float_value = std::strtod(std::string(s).c_str(), nullptr);
    return true;
  }
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The most negative value has a magnitude of 2^63, one more than the signed maximum. It is
    // assigned directly, since casting that magnitude and negating it would overflow.
    if (magnitude <= kSignedMax + 1) {
      out.signed_value = magnitude == kSignedMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    // A negative magnitude above 2^63 fits neither integer field, so it becomes a double.
    out.kind = Value::Kind::Float;
    out.float_value = -static_cast<double>(magnitude);
    return true;
  }
  if (magnitude <= kSignedMax) {
    out.signed_value = static_cast<std::int64_t>(magnitude);
  } else {
    // Values from 2^63 to 2^64 - 1 stay exact in the unsigned field; readers must look at
    // `int_fits_signed` before using `signed_value`.
    out.int_fits_signed = false;
    out.unsigned_value = magnitude;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the infinities and NaN.
bool resolve_float(std::string_view s, Value& out) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    out.kind = Value::Kind::Float;
    out.float_value =
        negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with the full text rather than `rest`, so a signed "-.nan" is not a NaN and stays a
  // string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.kind = Value::Kind::Float;
    out.float_value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < rest.size() && yaml_is_digit(rest[i], 10)) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && yaml_is_digit(rest[i], 10)) ++i, ++frac_digits;
    // "1." and ".5" are floats, but a lone "." has no digit on either side and is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && yaml_is_digit(rest[i], 10)) ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" remain strings.
    if (exp_digits == 0) return false;
  }
  // The whole text has to be used up; "1.2.3" stops at the second dot and remains a string.
  if (i != rest.size()) return false;
  out.kind = Value::Kind::Float;
  // The shape has been checked by now, so strtod only does the conversion. A number too large for
  // a double, such as "1e999", becomes an infinity.
  out.float_value = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

Value resolve_plain(std::string_view s) {
  Value v;
  v.text = std::string(s);
  // A fresh Value is already Null, so only the text needs to be set.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Value::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  // Integers must be tried first, because resolve_float also accepts plain digits such as "12".
  if (resolve_int(s, v) || resolve_float(s, v)) return v;
  v.kind = Value::Kind::String;
  return v;
}

std::string at_mark(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  // Marks count lines and columns from 0, while messages count from 1.
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// A scalar with an explicit core tag.
std::expected<Value, std::string> resolve_tagged(std::string_view tag, const std::string& s,
                                                 const YAML::Mark& mark) {
  // The caller has already checked that the tag starts with the prefix, so substr stays in range.
  const std::string_view name = tag.substr(kCoreTagPrefix.size());
  Value v;
  v.text = s;
  // "!!str" takes any text, so "!!str null" is the string "null".
  if (name == "str") {
    v.kind = Value::Kind::String;
    return v;
  }
  Value plain = resolve_plain(s);
  if (name == "null" && plain.kind == Value::Kind::Null) return plain;
  if (name == "bool" && plain.kind == Value::Kind::Bool) return plain;
  if (name == "int" && plain.kind == Value::Kind::Int) return plain;
  // "!!float 5" is widened to 5.0 and keeps the text "5". The reverse is refused: "!!int 5.0"
  // resolves to a float and falls through to the error.
  if (name == "float" && (plain.kind == Value::Kind::Float || plain.kind == Value::Kind::Int)) {
    if (plain.kind == Value::Kind::Int) {
      plain.kind = Value::Kind::Float;
      plain.float_value = plain.int_fits_signed ? static_cast<double>(plain.signed_value)
                                                : static_cast<double>(plain.unsigned_value);
    }
    return plain;
  }
  return std::unexpected(fmt::format("invalid value {:?} for tag !!{}{}", s, name, at_mark(mark)));
}

struct Converter {
  std::size_t nodes = 0;

  std::expected<Value, std::string> convert(const YAML::Node& node, int depth) {
    // `nodes` is shared by the whole walk and counted before any other work, so an expanding
    // document is stopped early, whatever its shape.
    if (++nodes > kMaxYamlNodes) return std::unexpected(std::string("document too large"));
    if (depth > kMaxYamlDepth) return std::unexpected("nesting too deep" + at_mark(node.Mark()));
    const std::string& tag = node.Tag();
    const bool core_tag = std::string_view(tag).starts_with(kCoreTagPrefix);
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one; besides these
    // and an empty tag, only core tags are accepted.
    if (!tag.empty() && tag != "?" && tag != "!" && !core_tag) {
      return std::unexpected(fmt::format("unsupported tag {}{}", tag, at_mark(node.Mark())));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (tag == "!") {  // an empty quoted scalar
          Value v;
          v.kind = Value::Kind::String;
          return v;
        }
        return Value{};
      case YAML::NodeType::Scalar:
        if (core_tag) return resolve_tagged(tag, node.Scalar(), node.Mark());
        if (tag == "!") {
          Value v;
          v.kind = Value::Kind::String;
          v.text = node.Scalar();
          return v;
        }
        return resolve_plain(node.Scalar());
      case YAML::NodeType::Sequence: {
        Value v;
        v.kind = Value::Kind::Sequence;
        for (const auto& item : node) {
          auto converted = convert(item, depth + 1);
          if (!converted) return converted;
          v.items.push_back(std::move(*converted));
        }
        return v;
      }
      case YAML::NodeType::Map: {
        Value v;
        v.kind = Value::Kind::Mapping;
        for (const auto& entry : node) {
          auto key = convert(entry.first, depth + 1);
          if (!key) return key;
          for (const auto& [seen, unused] : v.entries) {
            // Keys clash when both kind and written text agree, so `1` and `"1"` may stand side by
            // side. Sequence and mapping keys are not compared. The check comes before the value
            // is converted, so a repeated key is reported without walking its value.
            if (seen.kind == key->kind && seen.kind != Value::Kind::Sequence &&
                seen.kind != Value::Kind::Mapping && seen.text == key->text) {
              return std::unexpected(
                  fmt::format("duplicate key `{}`{}", key->text, at_mark(entry.first.Mark())));
            }
          }
          auto value = convert(entry.second, depth + 1);
          if (!value) return value;
          v.entries.push_back(Entry{std::move(*key), std::move(*value)});
        }
        return v;
      }
    }
    return Value{};
  }
};

}  // namespace

// Numbers are shown as written, so 0x10 reads "integer `0x10`", while a boolean is shown by value,
// so TRUE reads "boolean `true`".
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Int:
      return fmt::format("integer `{}`", value.text);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", value.text);
    case Value::Kind::String:
      return fmt::format("string {:?}", value.text);
    case Value::Kind::Sequence:
      return "sequence";
    case Value::Kind::Mapping:
      return "map";
  }
  return "value";
}

std::expected<Value, std::string> read_core(std::string_view text) {
  try {
    // Line breaks (CR LF, CR, LF) are normalised to LF first: yaml-cpp keeps
    // a carriage return at the end of a plain scalar.
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r') {
        normalised += text[i];
      } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
        normalised += '\n';
      }
    }
    const YAML::Node root = YAML::Load(normalised);
    Converter converter;
    return converter.convert(root, 0);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<mirbex::Json> to_json(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return mirbex::Json(nullptr);
    case Value::Kind::Bool:
      return mirbex::Json(value.boolean);
    case Value::Kind::Int:
      // Two branches keep integers above the signed maximum exact instead of wrapping them to
      // negative numbers.
      if (value.int_fits_signed) return mirbex::Json(value.signed_value);
      return mirbex::Json(value.unsigned_value);
    case Value::Kind::Float:
      // JSON has no infinities or NaN: written out they become null.
      if (!std::isfinite(value.float_value)) return mirbex::Json(nullptr);
      return mirbex::Json(value.float_value);
    case Value::Kind::String:
      return mirbex::Json(value.text);
    case Value::Kind::Sequence: {
      auto out = mirbex::Json::array();
      for (const auto& item : value.items) {
        auto converted = to_json(item);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Value::Kind::Mapping: {
      auto out = mirbex::Json::object();
      for (const auto& [key, item] : value.entries) {
        // One key that is a collection leaves the whole tree without a JSON form, since the empty
        // result is passed up through every level.
        if (key.kind == Value::Kind::Sequence || key.kind == Value::Kind::Mapping) return std::nullopt;
        auto converted = to_json(item);
        if (!converted) return std::nullopt;
        // Keys use their written text, so 0x1 becomes "0x1"; a null key becomes "null" however it
        // was spelled.
        out[key.kind == Value::Kind::Null ? std::string("null") : key.text] = std::move(*converted);
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace mirbex::engine_skills::yaml
