#pragma once
// Reading and writing records (request bodies, stored JSON, event payloads).
//
// A record is a plain struct whose header declares its entry points with
// MIRBEX_RECORD_DECL and whose .cpp gives its field table with MIRBEX_RECORD
// (see record_impl.hpp). Then, for any record or field type T:
//
//   record::read_text<T>(text)    // request bodies, stored text; errors carry line and column
//   record::read_json<T>(value)   // in-memory values
//   record::read_query<T>(query)  // URL query strings
//   record::write_text<T>(value)  // compact text, keys in declaration order
//   record::write_json<T>(value)  // an in-memory value (keys sorted)
//   record::read_node<T>(node)    // a located tree built from another format (TOML)
//   record::read_text_into(text, out)  // like read_text, without building a tree of the
//                                      // text: for hot paths (streamed chunks)
//   record::read_input_text<T>(text)   // outside input (request bodies, socket messages):
//   record::read_input_json<T>(value)  // read_text / read_json with the bounds below
//
// Bounds of outside input. A read of outside input (read_input_text,
// read_input_json) holds every string it reads (object keys
// included) to kDefaultTextBytes bytes without a NUL character, and every
// list and object to kDefaultItems entries, unless the field that holds the
// value declares its own (record_impl.hpp: .max_bytes(n), .max_items(n),
// .allow_nul()). A field's bounds hold for everything inside its value (the
// strings of a list, the members of a Json value) except the fields of a
// record inside it, which have their own. A value past its bound is refused
// whole, never cut: the ReadError names the field and the limit
// ("agents[0].name is 1048576 bytes; the limit is 16384 bytes") and has
// out_of_bounds set. A failure of such a read names its place with list
// indices and map keys ("transport.args[1]", "transport.env.TOKEN",
// "extra.session_mode"). Stored values and peers' messages are read without
// these bounds (read_text, read_json): a value stored before a bound existed
// stays readable.
//
// Field types: bool, every integer width, double, std::string, Json (any
// value), UtcTime (an RFC 3339 text), std::optional<T>, TriState<T>,
// std::vector<T>, std::map<std::string, T>, records, tagged unions and
// enumerations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/tri_state.hpp"
#include "mirbex/common/utc_time.hpp"

namespace mirbex::common::record {

// The bounds a read of outside input holds a value to (see above).
struct Bounds {
  std::size_t text_bytes;  // each string, and each key of an object
  std::size_t items;       // the elements of a list, the members of an object
  bool nul = false;        // whether a string may hold a NUL character
  bool operator==(const Bounds&) const = default;
};
inline constexpr std::size_t kDefaultTextBytes = 16384;
inline constexpr std::size_t kDefaultItems = 256;
inline constexpr Bounds kDefaultBounds{kDefaultTextBytes, kDefaultItems, false};

struct ReadError {
  std::string message;
  // Byte offset of the failure in the text or located tree that was read;
  // none for in-memory values, query strings and errors without a place.
  std::optional<std::size_t> offset = std::nullopt;
  // The record field where the failure is, as a dotted path of keys
  // ("tool", "extra.workspace"); empty when it is not in a field (text that
  // is no JSON, a value of the wrong kind at the top).
  std::string field = {};
  // A value past its bound: `message` is the whole refusal, naming the field
  // and the limit (a position may follow, as for any error).
  bool out_of_bounds = false;
};

template <class T>
struct FieldCodec;

namespace detail {

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object, TooDeep };

struct Member;

// A value parsed from text: like Json, but keeps the members of an object in
// text order (repeated keys included) and the offsets of every token. A
// container that would open level 128 is kept as a TooDeep node: reading into
// it fails, skipping it (an unknown key) does not.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;  // Bool: the value; TooDeep: the cut container is an object
  std::size_t start = 0;
  std::size_t end = 0;  // offset after the last byte
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;
  Node value;
};

// A read-only view of a parsed Node, an in-memory Json value, or a value of
// checked JSON text read as it is walked (read_text_into), so that one reader
// serves text and in-memory values.
class Value {
 public:
  Value(const Node& node) : node_(&node) {}
  Value(const Json& json) : json_(&json) {}
  // The value at offset `at` of JSON text `doc` that is_valid_json accepted,
  // inside `depth` arrays and objects. Nothing is built: members and elements
  // are found in the text when they are asked for.
  Value(std::string_view doc, std::size_t at, int depth);

  Kind kind() const {
    if (node_ != nullptr) return node_->kind;
    if (json_ == nullptr) return text_.kind;
    switch (json_->type()) {
      case Json::value_t::boolean:
        return Kind::Bool;
      case Json::value_t::number_unsigned:
        return Kind::UInt;
      case Json::value_t::number_integer:
        return Kind::Int;
      case Json::value_t::number_float:
        return Kind::Double;
      case Json::value_t::string:
        return Kind::String;
      case Json::value_t::array:
        return Kind::Array;
      case Json::value_t::object:
        return Kind::Object;
      default:
        return Kind::Null;
    }
  }
  bool is_null() const { return kind() == Kind::Null; }
  // Bool: the value; TooDeep: whether the cut container is an object.
  bool boolean() const {
    if (node_ != nullptr) return node_->boolean;
    return json_ != nullptr ? json_->get<bool>() : text_.flag;
  }
  std::uint64_t uint() const {
    if (node_ != nullptr) return node_->uint;
    return json_ != nullptr ? json_->get<std::uint64_t>() : text_.uint;
  }
  std::int64_t sint() const {
    if (node_ != nullptr) return node_->sint;
    return json_ != nullptr ? json_->get<std::int64_t>() : text_.sint;
  }
  double real() const;  // any number as a double
  std::string_view string() const {
    if (node_ != nullptr) return node_->text;
    if (json_ != nullptr) return json_->get_ref<const std::string&>();
    return text_.flag ? std::string_view(text_.unescaped)
                      : text_.doc.substr(text_.start + 1, text_.end - text_.start - 2);
  }
  // Arrays (a tail view skips the first elements).
  std::size_t size() const {
    if (node_ != nullptr) return node_->items.size() - first_;
    return (json_ != nullptr ? json_->size() : text_size()) - first_;
  }
  Value at(std::size_t i) const {
    if (node_ != nullptr) return Value(node_->items[first_ + i]);
    return json_ != nullptr ? Value((*json_)[first_ + i]) : text_at(first_ + i);
  }
  Value tail() const {
    Value v = *this;
    ++v.first_;
    return v;
  }
  // Calls f(key, value, key_pos) for each member in order; stops and returns
  // false as soon as f does.
  template <class F>
  bool each_member(F&& f) const;
  std::size_t member_count() const {
    if (node_ != nullptr) return node_->members.size();
    return json_ != nullptr ? json_->size() : text_member_count();
  }

  // Error positions (offsets as counted for "line L column C"); kNoPos for
  // in-memory values.
  std::size_t end_pos() const {
    if (node_ != nullptr) return node_->end;
    return json_ != nullptr ? kNoPos : text_end();
  }
  std::size_t open_pos() const {
    if (node_ != nullptr) return node_->start + 1;
    return json_ != nullptr ? kNoPos : text_.start + 1;
  }

  const Node* node() const { return node_; }
  const Json* json() const { return json_; }
  // A value of JSON text: its text (white space around it excluded) and how
  // many containers surround it.
  bool in_text() const { return node_ == nullptr && json_ == nullptr; }
  std::string_view text() const { return text_.doc.substr(text_.start, text_end() - text_.start); }
  std::size_t text_offset() const { return text_.start; }
  int text_depth() const { return text_.depth; }

 private:
  Value() = default;

  // What a text value knows. A container's end is found when it is first
  // needed, or when its members or elements have been walked to it, so
  // that reading a record walks each part of the text about once.
  struct InText {
    std::string_view doc;
    std::size_t start = 0;
    mutable std::size_t end = kNoPos;  // offset after the last byte
    int depth = 0;
    Kind kind = Kind::Null;
    bool flag = false;  // Bool: the value; String: holds escapes; TooDeep: an object
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0;
    std::string unescaped;  // String with escapes: its text
    // Array: the element count once counted, and the last element found (its
    // index and offset), so that reading the elements in order walks the
    // text once.
    mutable std::size_t count = kNoPos;
    mutable std::size_t cursor_index = 0;
    mutable std::size_t cursor_at = kNoPos;
  };
  struct TextMember;

  void init_text(std::string_view doc, std::size_t at, int depth);
  std::size_t text_end() const;
  std::size_t text_size() const;
  Value text_at(std::size_t index) const;
  bool text_next_member(std::size_t& at, TextMember& m) const;
  std::size_t text_member_count() const;

  const Node* node_ = nullptr;
  const Json* json_ = nullptr;
  std::size_t first_ = 0;
  InText text_;
};

// One member of a text object, as text_next_member finds it.
struct Value::TextMember {
  std::string_view key;     // a view of the text, or of `unescaped_key`
  std::size_t key_end = 0;  // 0 before the first member
  std::string unescaped_key;
  Value value;
};

template <class F>
bool Value::each_member(F&& f) const {
  if (node_ != nullptr) {
    for (const Member& m : node_->members) {
      if (!f(std::string_view(m.key), Value(m.value), m.key_end)) return false;
    }
    return true;
  }
  if (json_ != nullptr) {
    for (auto it = json_->begin(); it != json_->end(); ++it) {
      if (!f(std::string_view(it.key()), Value(it.value()), kNoPos)) return false;
    }
    return true;
  }
  TextMember m;
  for (std::size_t at = text_.start + 1; text_next_member(at, m);) {
    if (!f(m.key, m.value, m.key_end)) return false;
  }
  return true;
}

// Reading state: the first error, and hints that a tagged union hands to the
// record of its variant.
struct Reader {
  std::string error;
  std::size_t pos = kNoPos;
  bool query = false;         // scalars arrive as text and are converted
  std::string_view skip_key;  // the union's tag key, never a field of the variant
  std::string variant_name;   // "Union::Variant" while a variant's record is read
  std::string field;          // the failure's field path, built as the failure unwinds
  // Outside input: the bounds of the value being read, set by each field.
  bool bounded = false;
  Bounds bounds = kDefaultBounds;
  bool out_of_bounds = false;  // the failure is a bound (its text follows the field)

  bool fail(std::string message, std::size_t at) {
    error = std::move(message);
    pos = at;
    return false;
  }
  // A record's field `key` failed (or is missing): the path so far is below it.
  bool failed_in(std::string_view key) {
    field = field.empty() ? std::string(key) : std::string(key) + (field.front() == '[' ? "" : ".") + field;
    return false;
  }
  // Outside input: element `index` of a list failed ("args[2]"), or the
  // member `key` of a map ("env.TOKEN"), the path so far below it.
  bool failed_at(std::size_t index);
  bool failed_under(std::string_view key);  // the key quoted by its start
  bool invalid_type(const Value& v, std::string_view expected);
  bool invalid_value(const Value& v, std::string_view expected);
  bool recursion_limit(const Value& v);
  // With `bounded`: whether a string, an object key or a count of entries is
  // within `bounds` (false with the failure set).
  bool text_within(std::string_view text, std::size_t at);
  bool key_within(std::string_view key, std::size_t at);
  bool count_within(std::size_t count, std::size_t at);
  bool json_within(const Json& value, std::size_t at);
};

// A sample of a type, for checks of the bounds over every road that reads it
// (tests): a value of the type's shape, and each place in it where a string,
// a list, a map or any JSON value stands, with the field the reader names
// there and the bounds a read of outside input holds it to. Only the shape
// along a place is meant to be read: a check that puts a value past its
// bound at a place writes that member first, so the reader meets it first.
struct Spot {
  enum class What : std::uint8_t { Text, List, Map, Any };
  std::string pointer;  // JSON pointer of the place in the sample ("/agents/0/name")
  std::string field;    // the field as a refusal names it ("agents.name")
  What what = What::Text;
  Bounds bounds = kDefaultBounds;
};

struct Sampler {
  std::string pointer;
  std::string field;
  Bounds bounds = kDefaultBounds;
  int depth = 0;  // records entered (a record that holds itself stops the sample)
  std::vector<Spot> spots;
  Json result;  // what a type-erased sample (a route's body) gave

  void spot(Spot::What what) { spots.push_back(Spot{pointer, field, what, bounds}); }
};

// The sample of T; null for a type whose codec gives none.
template <class T>
Json sample_of(Sampler& s);

// What a value is, as the invalid-type error names it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string unexpected(const Value& v);

// The in-memory copy of a parsed value (false with the error set when it holds
// a container nested too deep).
bool to_json(const Value& v, Json& out, Reader& r);

bool read_bool(const Value& v, bool& out, Reader& r);
bool read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out, Reader& r);
bool read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 Reader& r);
bool read_double(const Value& v, double& out, Reader& r);
bool read_string(const Value& v, std::string& out, Reader& r);
bool read_utc_time(const Value& v, UtcTime& out, Reader& r);
// An enumeration: index of the matched name in `names`.
bool read_enum(const Value& v, const std::string_view* names, std::size_t count, std::size_t& index,
               Reader& r);

using ReadFn = bool (*)(const Value&, void*, Reader&);
std::optional<ReadError> run_text(std::string_view text, ReadFn fn, void* out, bool bounded = false);
std::optional<ReadError> run_text_into(std::string_view text, ReadFn fn, void* out);
std::optional<ReadError> run_json(const Json& value, ReadFn fn, void* out, bool bounded = false);
std::optional<ReadError> run_query(std::string_view query, ReadFn fn, void* out,
                                   const Bounds* bounds = nullptr);
std::optional<ReadError> run_node(const Node& root, ReadFn fn, void* out);

template <class T>
bool read_erased(const Value& v, void* out, Reader& r) {
  return FieldCodec<T>::read(v, *static_cast<T*>(out), r);
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <Enumeration E>
struct EnumTexts {
  static constexpr std::size_t count = std::size(EnumInfo<E>::names);
  static constexpr auto texts = [] {
    std::array<std::string_view, count> a{};
    for (std::size_t i = 0; i < count; ++i) a[i] = EnumInfo<E>::names[i].text;
    return a;
  }();
};

}  // namespace detail

// Records and tagged unions: the four functions that MIRBEX_RECORD_DECL
// declares next to the type, found by argument-dependent lookup.
template <class T>
concept Record = requires(std::string& out, const T& value, T& target, const detail::Value& v,
                          detail::Reader& r) {
  mirbex_record_tag(std::type_identity<T>{});
  { mirbex_record_read(v, target, r) } -> std::same_as<bool>;
  mirbex_record_write_text(out, value);
  { mirbex_record_write_json(value) } -> std::same_as<Json>;
};

// ---- field codecs: read, write_text, write_json, is_none, is_empty ----

template <Record T>
struct FieldCodec<T> {
  static bool read(const detail::Value& v, T& out, detail::Reader& r) {
    return mirbex_record_read(v, out, r);
  }
  static void write_text(std::string& out, const T& value) { mirbex_record_write_text(out, value); }
  static Json write_json(const T& value) { return mirbex_record_write_json(value); }
  static bool is_none(const T&) { return false; }
  static bool is_empty(const T&) { return false; }
  static Json sample(detail::Sampler& s) {
    if (s.depth > 8) return Json();
    ++s.depth;
    Json out = mirbex_record_sample(std::type_identity<T>{}, s);
    --s.depth;
    return out;
  }
};

template <Enumeration E>
struct FieldCodec<E> {
  static bool read(const detail::Value& v, E& out, detail::Reader& r) {
    using Texts = detail::EnumTexts<E>;
    std::size_t index = 0;
    if (!detail::read_enum(v, Texts::texts.data(), Texts::count, index, r)) return false;
    out = EnumInfo<E>::names[index].value;
    return true;
  }
  static void write_text(std::string& out, const E& value) { json::write_string(out, to_string(value)); }
  static Json write_json(const E& value) { return Json(std::string(to_string(value))); }
  static bool is_none(const E&) { return false; }
  static bool is_empty(const E&) { return false; }
  static Json sample(detail::Sampler&) { return Json(std::string(EnumInfo<E>::names[0].text)); }
};

template <>
struct FieldCodec<bool> {
  static bool read(const detail::Value& v, bool& out, detail::Reader& r) {
    return detail::read_bool(v, out, r);
  }
  static void write_text(std::string& out, bool value) { out.append(value ? "true" : "false"); }
  static Json write_json(bool value) { return Json(value); }
  static bool is_none(bool) { return false; }
  static bool is_empty(bool) { return false; }
  static Json sample(detail::Sampler&) { return Json(false); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct FieldCodec<T> {
  static bool read(const detail::Value& v, T& out, detail::Reader& r) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               detail::integer_name<T>(), x, r)) {
        return false;
      }
      out = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>(), x, r))
        return false;
      out = static_cast<T>(x);
    }
    return true;
  }
  static void write_text(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      json::write_int(out, value);
    } else {
      json::write_uint(out, value);
    }
  }
  static Json write_json(T value) {
    if constexpr (std::is_signed_v<T>) {
      return Json(static_cast<std::int64_t>(value));
    } else {
      return Json(static_cast<std::uint64_t>(value));
    }
  }
  static bool is_none(T) { return false; }
  static bool is_empty(T) { return false; }
  static Json sample(detail::Sampler&) { return Json(0); }
};

template <>
struct FieldCodec<double> {
  static bool read(const detail::Value& v, double& out, detail::Reader& r) {
    return detail::read_double(v, out, r);
  }
  static void write_text(std::string& out, double value) { json::write_double(out, value); }
  static Json write_json(double value) { return Json(value); }
  static bool is_none(double) { return false; }
  static bool is_empty(double) { return false; }
  static Json sample(detail::Sampler&) { return Json(0.5); }
};

template <>
struct FieldCodec<std::string> {
  static bool read(const detail::Value& v, std::string& out, detail::Reader& r) {
    return detail::read_string(v, out, r);
  }
  static void write_text(std::string& out, const std::string& value) { json::write_string(out, value); }
  static Json write_json(const std::string& value) { return Json(value); }
  static bool is_none(const std::string&) { return false; }
  static bool is_empty(const std::string& value) { return value.empty(); }
  static Json sample(detail::Sampler& s) {
    s.spot(detail::Spot::What::Text);
    return Json("x");
  }
};

// An RFC 3339 date-time text with any offset, read as UTC; written in UTC
// with "Z" and a fraction of 0, 3, 6 or 9 digits.
template <>
struct FieldCodec<UtcTime> {
  static bool read(const detail::Value& v, UtcTime& out, detail::Reader& r) {
    return detail::read_utc_time(v, out, r);
  }
  static void write_text(std::string& out, UtcTime value) { json::write_string(out, to_rfc3339(value)); }
  static Json write_json(UtcTime value) { return Json(to_rfc3339(value)); }
  static bool is_none(UtcTime) { return false; }
  static bool is_empty(UtcTime) { return false; }
  static Json sample(detail::Sampler&) { return Json("2024-01-01T00:00:00Z"); }
};

// Any JSON value, null included.
template <>
struct FieldCodec<Json> {
  static bool read(const detail::Value& v, Json& out, detail::Reader& r) {
    return detail::to_json(v, out, r);
  }
  static void write_text(std::string& out, const Json& value) { json::write(out, value); }
  static Json write_json(const Json& value) { return value; }
  static bool is_none(const Json&) { return false; }
  static bool is_empty(const Json& value) {
    return value.is_null() || (value.is_structured() && value.empty());
  }
  static Json sample(detail::Sampler& s) {
    s.spot(detail::Spot::What::Any);
    return Json::object();
  }
};

// Null reads as none; none is written as null.
template <class T>
struct FieldCodec<std::optional<T>> {
  static bool read(const detail::Value& v, std::optional<T>& out, detail::Reader& r) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out.has_value()) out.emplace();
    return FieldCodec<T>::read(v, *out, r);
  }
  static void write_text(std::string& out, const std::optional<T>& value) {
    if (value.has_value()) {
      FieldCodec<T>::write_text(out, *value);
    } else {
      out.append("null");
    }
  }
  static Json write_json(const std::optional<T>& value) {
    return value.has_value() ? FieldCodec<T>::write_json(*value) : Json(nullptr);
  }
  static bool is_none(const std::optional<T>& value) { return !value.has_value(); }
  static bool is_empty(const std::optional<T>& value) {
    return !value.has_value() || FieldCodec<T>::is_empty(*value);
  }
  static Json sample(detail::Sampler& s) { return detail::sample_of<T>(s); }
};

// Null reads as the null state; a missing key is settled by the record.
template <class T>
struct FieldCodec<TriState<T>> {
  static bool read(const detail::Value& v, TriState<T>& out, detail::Reader& r) {
    if (v.is_null()) {
      out.set_null();
      return true;
    }
    T value{};
    if (!FieldCodec<T>::read(v, value, r)) return false;
    out = TriState<T>(std::move(value));
    return true;
  }
  static void write_text(std::string& out, const TriState<T>& value) {
    if (value.has_value()) {
      FieldCodec<T>::write_text(out, value.value());
    } else {
      out.append("null");
    }
  }
  static Json write_json(const TriState<T>& value) {
    return value.has_value() ? FieldCodec<T>::write_json(value.value()) : Json(nullptr);
  }
  static bool is_none(const TriState<T>& value) { return value.is_missing(); }
  static bool is_empty(const TriState<T>& value) {
    return !value.has_value() || FieldCodec<T>::is_empty(value.value());
  }
  static Json sample(detail::Sampler& s) { return detail::sample_of<T>(s); }
};

template <class T>
struct FieldCodec<std::vector<T>> {
  static bool read(const detail::Value& v, std::vector<T>& out, detail::Reader& r) {
    const auto kind = v.kind();
    if (kind == detail::Kind::TooDeep) return r.recursion_limit(v);
    if (kind != detail::Kind::Array) return r.invalid_type(v, "a sequence");
    if (r.bounded && !r.count_within(v.size(), v.open_pos())) return false;
    // Made at its size, never grown: no code to move elements.
    std::vector<T> items(v.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!FieldCodec<T>::read(v.at(i), items[i], r)) return r.bounded ? r.failed_at(i) : false;
    }
    out = std::move(items);
    return true;
  }
  static void write_text(std::string& out, const std::vector<T>& value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      FieldCodec<T>::write_text(out, item);
    }
    out.push_back(']');
  }
  static Json write_json(const std::vector<T>& value) {
    Json a = Json::array();
    for (const auto& item : value) a.push_back(FieldCodec<T>::write_json(item));
    return a;
  }
  static bool is_none(const std::vector<T>&) { return false; }
  static bool is_empty(const std::vector<T>& value) { return value.empty(); }
  static Json sample(detail::Sampler& s) {
    s.spot(detail::Spot::What::List);
    const std::size_t at = s.pointer.size();
    const std::size_t named = s.field.size();
    s.pointer += "/0";
    s.field += "[0]";
    Json item = detail::sample_of<T>(s);
    s.pointer.resize(at);
    s.field.resize(named);
    Json a = Json::array();
    a.push_back(std::move(item));
    return a;
  }
};

// A string-keyed map; a key repeated in text keeps its last value. Written in
// ascending byte order of the keys.
template <class T>
struct FieldCodec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static bool read(const detail::Value& v, Map& out, detail::Reader& r) {
    const auto kind = v.kind();
    if (kind == detail::Kind::TooDeep) return r.recursion_limit(v);
    if (kind != detail::Kind::Object) return r.invalid_type(v, "a map");
    if (r.bounded && !r.count_within(v.member_count(), v.open_pos())) return false;
    out.clear();
    return v.each_member([&](std::string_view key, const detail::Value& item, std::size_t key_pos) {
      if (r.bounded && !r.key_within(key, key_pos)) return false;
      T value{};
      if (!FieldCodec<T>::read(item, value, r)) return r.bounded ? r.failed_under(key) : false;
      out.insert_or_assign(std::string(key), std::move(value));
      return true;
    });
  }
  static void write_text(std::string& out, const Map& value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, key);
      out.push_back(':');
      FieldCodec<T>::write_text(out, item);
    }
    out.push_back('}');
  }
  static Json write_json(const Map& value) {
    Json o = Json::object();
    for (const auto& [key, item] : value) o[key] = FieldCodec<T>::write_json(item);
    return o;
  }
  static bool is_none(const Map&) { return false; }
  static bool is_empty(const Map& value) { return value.empty(); }
  static Json sample(detail::Sampler& s) {
    s.spot(detail::Spot::What::Map);
    const std::size_t at = s.pointer.size();
    const std::size_t named = s.field.size();
    s.pointer += "/k";
    s.field += s.field.empty() ? "k" : ".k";
    Json item = detail::sample_of<T>(s);
    s.pointer.resize(at);
    s.field.resize(named);
    Json o = Json::object();
    o["k"] = std::move(item);
    return o;
  }
};

namespace detail {
template <class T>
Json sample_of(Sampler& s) {
  if constexpr (requires { FieldCodec<T>::sample(s); }) {
    return FieldCodec<T>::sample(s);
  } else {
    return Json();
  }
}

// A route's body sample: sample_of<T> into `s.result`.
template <class T>
void sample_erased(Sampler& s) {
  s.result = sample_of<T>(s);
}

// Every record a query string is read into (read_query<T> enters T at the
// start of the program), for checks over every query parameter the code
// reads (tests).
using SampleFn = void (*)(Sampler&);
bool enter_query_record(SampleFn sample);
std::vector<SampleFn> query_records();
template <class T>
inline const bool kQueryRecord = enter_query_record(&sample_erased<T>);
}  // namespace detail

// ---- entry points ----

template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  T out{};
  if (auto err = detail::run_text(text, &detail::read_erased<T>, &out))
    return std::unexpected(std::move(*err));
  return out;
}

// Reads `text` as read_text does (same rules, results and errors) but
// straight into `out`, without building a tree of the text: the text is
// checked once, then each field is read from the text where it stands and
// every member no field names is stepped over. Beyond what `out` keeps (its
// Json fields are built as values), the read needs memory only for the
// nesting depth of the text. `out` is overwritten field by field; after a
// failure it holds what was read before it.
template <class T>
std::optional<ReadError> read_text_into(std::string_view text, T& out) {
  return detail::run_text_into(text, &detail::read_erased<T>, &out);
}

template <class T>
std::expected<T, ReadError> read_json(const Json& value) {
  T out{};
  if (auto err = detail::run_json(value, &detail::read_erased<T>, &out))
    return std::unexpected(std::move(*err));
  return out;
}

// read_text and read_json for outside input: with the bounds of the header
// comment.
template <class T>
std::expected<T, ReadError> read_input_text(std::string_view text) {
  T out{};
  if (auto err = detail::run_text(text, &detail::read_erased<T>, &out, true))
    return std::unexpected(std::move(*err));
  return out;
}

template <class T>
std::expected<T, ReadError> read_input_json(const Json& value) {
  T out{};
  if (auto err = detail::run_json(value, &detail::read_erased<T>, &out, true))
    return std::unexpected(std::move(*err));
  return out;
}

// A query string: the request line's limit holds it whole, and each route
// checks the values it takes (with texts of its own).
template <class T>
std::expected<T, ReadError> read_query(std::string_view query) {
  static_cast<void>(detail::kQueryRecord<T>);
  T out{};
  if (auto err = detail::run_query(query, &detail::read_erased<T>, &out))
    return std::unexpected(std::move(*err));
  return out;
}

// A query string as outside input: every parameter (its name and its
// decoded value) and the count of parameters held to `bounds`, as a body's
// strings and objects are (the router holds every route's query to this
// before the route runs). A failure names the parameter, quoted by its
// start, or "query" for the count.
std::optional<ReadError> query_within(std::string_view query, const Bounds& bounds = kDefaultBounds);

// Parses JSON text into its located tree, for readers with rules of their
// own about what a DOM hides (repeated members, kept in text order; offsets
// of every token). One value with white space around it; strings checked as
// UTF-8; a container that would open level 128 is kept as a TooDeep node.
// Errors carry the offset and end with " at line L column C".
std::expected<detail::Node, ReadError> parse_tree(std::string_view text);

// Reads a tree that a reader of another format built, with its nodes'
// `start` and `end` set to byte offsets of that format's text: errors carry
// the offset (`ReadError::offset`) but no position in their message.
template <class T>
std::expected<T, ReadError> read_node(const detail::Node& root) {
  T out{};
  if (auto err = detail::run_node(root, &detail::read_erased<T>, &out))
    return std::unexpected(std::move(*err));
  return out;
}

template <class T>
void write_text(std::string& out, const T& value) {
  FieldCodec<T>::write_text(out, value);
}

template <class T>
std::string write_text(const T& value) {
  std::string out;
  FieldCodec<T>::write_text(out, value);
  return out;
}

template <class T>
Json write_json(const T& value) {
  return FieldCodec<T>::write_json(value);
}

}  // namespace mirbex::common::record

// Declares the entry points of a record or tagged union `T`; use it in T's
// own namespace, in T's header. The definitions come from MIRBEX_RECORD or
// MIRBEX_TAGGED_UNION in one .cpp (record_impl.hpp).
// T names a type, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MIRBEX_RECORD_DECL(T)                                                 \
  inline void mirbex_record_tag(std::type_identity<T>) {}                     \
  bool mirbex_record_read(const ::mirbex::common::record::detail::Value&, T&, \
                          ::mirbex::common::record::detail::Reader&);         \
  void mirbex_record_write_text(std::string&, const T&);                      \
  ::mirbex::Json mirbex_record_write_json(const T&);                          \
  ::mirbex::Json mirbex_record_sample(std::type_identity<T>, ::mirbex::common::record::detail::Sampler&)
// NOLINTEND(bugprone-macro-parentheses)
